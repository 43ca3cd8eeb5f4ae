#include "document_read.hpp"

#include "quarn_storage/read_file.hpp"

#include <fmt/format.h>

#include <limits>

namespace quarn_library::detail {

namespace {

error::IoError too_large(std::uint64_t cap, std::string_view kind) {
    return error::IoError::of(
        std::errc::file_too_large,
        fmt::format("{} document is larger than {} bytes; it is left as it is and not read", kind,
                    cap));
}

} // namespace

std::expected<std::string, error::IoError>
read_document_capped(const std::filesystem::path& path, std::uint64_t cap, std::string_view kind) {
    const std::size_t bound = cap < std::numeric_limits<std::size_t>::max()
                                  ? static_cast<std::size_t>(cap)
                                  : std::numeric_limits<std::size_t>::max();
    auto text = quarn_storage::read_document(path, bound);
    if (text) return std::move(*text);
    if (text.error() == std::errc::file_too_large) return std::unexpected(too_large(cap, kind));
    return std::unexpected(error::IoError{text.error(), {}});
}

error::IoError document_too_large_to_write(std::uint64_t cap, std::string_view kind) {
    return error::IoError::of(std::errc::file_too_large,
                              fmt::format("{} document would be larger than {} bytes", kind, cap));
}

} // namespace quarn_library::detail
