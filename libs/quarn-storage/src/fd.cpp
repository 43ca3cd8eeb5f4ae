#include "quarn_storage/fd.hpp"

#include "posix_fd.hpp"

#include <algorithm>

namespace quarn_storage {

using detail::last_os_error;

std::error_code write_all(int fd, std::span<const std::byte> bytes) {
    // One write() call is capped below 2 GiB on Linux anyway; ask for no more than that.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
        if (n == 0) {
            // A regular file never accepts zero bytes of a non-empty write; stop rather than spin.
            return std::make_error_code(std::errc::io_error);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace quarn_storage
