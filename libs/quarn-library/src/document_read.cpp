#include "document_read.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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
    quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(error::IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(error::IoError::from_errno(errno));
    // The size a regular file says it has decides before anything is read.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap)
        return std::unexpected(too_large(cap, kind));
    const std::size_t stop_after = cap < std::numeric_limits<std::size_t>::max()
                                       ? static_cast<std::size_t>(cap)
                                       : std::numeric_limits<std::size_t>::max();
    auto text = quarn_storage::read_whole_fd(fd.get(), stop_after);
    if (!text) return std::unexpected(error::IoError{text.error(), {}});
    if (text->size() > cap) return std::unexpected(too_large(cap, kind));
    return std::move(*text);
}

error::IoError document_too_large_to_write(std::uint64_t cap, std::string_view kind) {
    return error::IoError::of(std::errc::file_too_large,
                              fmt::format("{} document would be larger than {} bytes", kind, cap));
}

} // namespace quarn_library::detail
