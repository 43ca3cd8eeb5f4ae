#include "quarn_storage/fd.hpp"

#include "posix_fd.hpp"

#include "quarn_http1/write_all.hpp"

#include <fcntl.h>

#include <string>

namespace quarn_storage {

using detail::last_os_error;

std::error_code link_open_file(int fd, const std::filesystem::path& name) {
    // Through /proc, which needs no privilege; where /proc is not mounted, the descriptor itself
    // (which needs CAP_DAC_READ_SEARCH).
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != ENOENT) return last_os_error();
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return {};
    return last_os_error();
}

std::error_code write_all(int fd, std::span<const std::string_view> pieces) {
    return quarn_http1::write_all(fd, pieces);
}

std::error_code write_all(int fd, std::span<const std::byte> bytes) {
    return quarn_http1::write_all(fd, bytes);
}

} // namespace quarn_storage
