#include "quarn_storage/read_file.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quarn_storage {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t stop_after) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(detail::last_os_error());
    return read_whole_fd(fd.get(), stop_after);
}

std::expected<std::string, std::error_code> read_whole_fd(int fd, std::size_t stop_after) {
    std::string out;
    std::array<char, 64 * 1024> buf;
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(detail::last_os_error());
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        if (out.size() > stop_after) break;
    }
    return out;
}

} // namespace quarn_storage
