#include "quarn_storage/fd.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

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
    // Gathered in batches of at most IOV_MAX pieces; a short write resumes inside its piece.
    constexpr std::size_t kBatch = IOV_MAX;
    std::vector<iovec> batch;
    batch.reserve(std::min(pieces.size(), kBatch));
    std::size_t next = 0; // the first piece not yet in a batch
    std::size_t skip = 0; // bytes of pieces[next] already written
    while (next < pieces.size()) {
        batch.clear();
        std::size_t bytes = 0;
        for (std::size_t i = next; i < pieces.size() && batch.size() < kBatch; ++i) {
            const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
            if (piece.empty()) continue;
            batch.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
            bytes += piece.size();
            if (bytes >= (std::size_t{1} << 30)) break;
        }
        if (batch.empty()) break;
        const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
        if (n == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        // Past the pieces written whole; into the one written in part.
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size()) {
            const std::size_t rest = pieces[next].size() - skip;
            if (left < rest) {
                skip += left;
                break;
            }
            left -= rest;
            skip = 0;
            ++next;
        }
    }
    return {};
}

std::error_code write_all(int fd, std::span<const std::byte> bytes) {
    const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return write_all(fd, std::span<const std::string_view>(&whole, 1));
}

} // namespace quarn_storage
