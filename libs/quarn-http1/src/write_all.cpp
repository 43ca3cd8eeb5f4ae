#include "quarn_http1/write_all.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace quarn_http1 {

namespace {

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

} // namespace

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

std::error_code write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace quarn_http1
