#include "quarantine.hpp"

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

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return {err, std::system_category()};
    // A file system without RENAME_NOREPLACE: link() refuses an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
    if (::unlink(from.c_str()) != 0) {
        const std::error_code ec = last_os_error();
        (void)::unlink(to.c_str());
        return ec;
    }
    return {};
}

std::expected<std::string, std::error_code>
set_aside(const std::filesystem::path& folder, std::string_view file_name, std::int64_t millis) {
    const std::filesystem::path source = folder / file_name;
    // Start at the first gap; a name taken meanwhile moves on to the next one.
    std::uint32_t counter = first_free_counter(folder, file_name, millis);
    for (; counter <= kMaxQuarantineNames; ++counter) {
        std::string name = quarantine_candidate(file_name, millis, counter);
        const std::error_code ec = rename_no_replace(source, folder / name);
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
