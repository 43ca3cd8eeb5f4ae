#pragma once
// An owned POSIX file descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarn_storage {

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

// Gives the open file `fd` the name `name` (a new link; an unnamed file made with O_TMPFILE
// becomes a named one): the very file, whatever happened to its other names. The error of the
// link when it cannot be made (EEXIST when the name is taken).
std::error_code link_open_file(int fd, const std::filesystem::path& name);

// Writes every byte, retrying interrupted and short writes; the first error otherwise.
std::error_code write_all(int fd, std::span<const std::byte> bytes);
// The pieces one after another, as one write of their concatenation would write them, without
// copying them together first.
std::error_code write_all(int fd, std::span<const std::string_view> pieces);

} // namespace quarn_storage
