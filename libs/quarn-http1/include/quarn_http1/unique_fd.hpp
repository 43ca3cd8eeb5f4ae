#pragma once
// The program's one owner of a POSIX file descriptor. It lives in the lowest library that does
// I/O, so that the libraries below the storage library (the agent bridge's, which links none)
// own their descriptors with the same class as the rest; quarn_storage::UniqueFd names it.
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quarn_http1 {

// Owns one file descriptor. close() reports the close error for callers that must know whether
// the written data reached the file system; the destructor closes silently.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up to a new owner (a library call that closes it itself, say).
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Linux releases the descriptor even when close fails, so it is never retried; EINTR means
    // only that the close was interrupted after the release and is not an error.
    std::error_code close() noexcept {
        if (fd_ < 0) {
            return {};
        }
        const int rc = ::close(std::exchange(fd_, -1));
        if (rc != 0 && errno != EINTR) {
            return {errno, std::system_category()};
        }
        return {};
    }

private:
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }
    int fd_ = -1;
};

} // namespace quarn_http1
