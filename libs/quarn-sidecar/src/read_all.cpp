#include "read_all.hpp"

#include "quarn_storage/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quarn_sidecar::detail {

std::string read_all_or_empty(const char* path) {
    quarn_storage::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace quarn_sidecar::detail
