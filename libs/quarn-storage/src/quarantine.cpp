#include "quarantine.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/quarantine.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace quarn_storage::detail {

std::string quarantine_candidate(std::string_view file_name, std::int64_t millis,
                                 std::uint32_t counter) {
    if (counter == 0) return fmt::format("{}.{}.corrupt", file_name, millis);
    return fmt::format("{}.{}-{}.corrupt", file_name, millis, counter);
}

namespace {

// The first counter whose candidate name is free in `folder` (links are not followed).
std::uint32_t first_free_counter(const std::filesystem::path& folder, std::string_view file_name,
                                 std::int64_t millis) {
    std::uint32_t counter = 0;
    for (; counter < kMaxQuarantineNames; ++counter) {
        struct stat st {};
        const auto candidate = folder / quarantine_candidate(file_name, millis, counter);
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) break;
    }
    return counter;
}

} // namespace

std::string free_quarantine_name(const std::filesystem::path& folder, std::string_view file_name,
                                 std::int64_t millis) {
    return quarantine_candidate(file_name, millis, first_free_counter(folder, file_name, millis));
}

std::expected<std::string, std::error_code>
set_aside(const std::filesystem::path& folder, std::string_view file_name, std::int64_t millis) {
    const std::filesystem::path source = folder / file_name;
    // Start at the first gap; a name taken meanwhile moves on to the next one.
    std::uint32_t counter = first_free_counter(folder, file_name, millis);
    for (; counter <= kMaxQuarantineNames; ++counter) {
        std::string name = quarantine_candidate(file_name, millis, counter);
        const std::error_code ec = atomic::rename_no_replace(source, folder / name);
        if (!ec) return name;
        if (ec != std::errc::file_exists) return std::unexpected(ec);
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

} // namespace quarn_storage::detail

namespace quarn_storage::quarantine {

std::expected<std::string, std::error_code> set_aside(const std::filesystem::path& folder,
                                                      std::string_view file_name,
                                                      std::int64_t unix_millis) {
    return detail::set_aside(folder, file_name, unix_millis);
}

} // namespace quarn_storage::quarantine
