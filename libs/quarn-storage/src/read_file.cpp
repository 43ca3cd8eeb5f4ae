#include "quarn_storage/read_file.hpp"

#include "quarn_storage/huge_pages.hpp"
#include "quarn_storage/pread.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <type_traits>

namespace quarn_storage {

namespace {

// Its own text, so that a store that shows the error says what is wrong; it still compares
// equal to EINVAL, the system's word for a file that cannot be used so.
class NotRegularCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quarn_storage.read"; }
    std::string message(int) const override { return "not a regular file"; }
    std::error_condition default_error_condition(int value) const noexcept override {
        return {value, std::generic_category()};
    }
};

} // namespace

std::error_code not_regular_file() {
    static const NotRegularCategory category;
    return {EINVAL, category};
}

namespace {

// Opened without waiting (a pipe with no writer would hold the open for ever), then kept only
// when it is what the caller may read.
std::expected<UniqueFd, std::error_code> open_at(int dir, const std::filesystem::path& path,
                                                 bool regular_only, bool follow_links) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (regular_only) flags |= O_NONBLOCK;
    if (!follow_links) flags |= O_NOFOLLOW;
    UniqueFd fd(::openat(dir, path.c_str(), flags));
    // A socket in the file's place (or a device without its driver) cannot be opened at all:
    // it is no regular file either, and says so as a pipe does.
    if (!fd && regular_only && errno == ENXIO) return std::unexpected(not_regular_file());
    if (!fd) return std::unexpected(detail::last_os_error());
    if (!regular_only) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(detail::last_os_error());
    if (S_ISDIR(st.st_mode))
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
    // A regular file reads the same either way; the caller gets a plain descriptor.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(detail::last_os_error());
    return fd;
}

std::expected<UniqueFd, std::error_code> open_to_read(const std::filesystem::path& path,
                                                      const ReadOptions& options) {
    return open_at(AT_FDCWD, path, options.regular_only, options.follow_links);
}

} // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            const ReadOptions& options) {
    auto fd = open_to_read(path, options);
    if (!fd) return std::unexpected(fd.error());
    return read_whole_fd(fd->get(), options.stop_after);
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t stop_after) {
    return read_whole_file(path, ReadOptions{.stop_after = stop_after});
}

namespace {

// One reader for both buffer kinds; a text gets its room without the zero fill.
template <class Buffer>
std::expected<Buffer, std::error_code> read_fd_into(int fd, std::size_t stop_after) {
    Buffer out;
    // A regular file is read straight into room for its whole size (and the byte that shows the
    // end): a large file appended chunk by chunk would be copied again each time the text grows.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        if (size <= stop_after) {
            int failed = 0;
            auto fill = [&](auto* room, std::size_t n) {
                memory::prefer_huge_pages(room, n);
                std::size_t got = 0;
                while (got < n) {
                    const ssize_t r = ::read(fd, room + got, n - got);
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0) failed = errno;
                    if (r <= 0) break;
                    got += static_cast<std::size_t>(r);
                }
                return got;
            };
            if constexpr (std::is_same_v<Buffer, std::string>) {
                out.resize_and_overwrite(size + 1, fill);
            } else {
                out.resize(size + 1);
                out.resize(fill(out.data(), out.size()));
            }
            if (failed != 0)
                return std::unexpected(std::error_code(failed, std::system_category()));
            // The file ended where its size said (or before): nothing more to read.
            if (out.size() <= size) return out;
        }
    }
    std::array<char, 64 * 1024> buf;
    while (true) {
        if (out.size() > stop_after) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(detail::last_os_error());
        }
        if (n == 0) break;
        const auto* first = reinterpret_cast<const typename Buffer::value_type*>(buf.data());
        out.insert(out.end(), first, first + n);
        if (out.size() > stop_after) break;
    }
    return out;
}

} // namespace

std::expected<std::string, std::error_code> read_whole_fd(int fd, std::size_t stop_after) {
    return read_fd_into<std::string>(fd, stop_after);
}

std::expected<std::vector<std::byte>, std::error_code> read_whole_fd_bytes(int fd,
                                                                           std::size_t stop_after) {
    return read_fd_into<std::vector<std::byte>>(fd, stop_after);
}

std::expected<std::string, std::error_code> read_document_fd(int fd, std::size_t cap) {
    const auto too_large = [] {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(detail::last_os_error());
    // A pipe's or a device's stream is no document, however it was opened.
    if (S_ISDIR(st.st_mode))
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
    const off_t at = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0);
    if (st.st_size > at && static_cast<std::uint64_t>(st.st_size - at) > cap) return too_large();
    // Counted as it is read too: a file that grows meanwhile is cut one past its cap.
    auto text = read_whole_fd(fd, cap);
    if (text && text->size() > cap) return too_large();
    return text;
}

std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path,
                                                      bool follow_links) {
    return open_at(AT_FDCWD, path, true, follow_links);
}

std::expected<UniqueFd, std::error_code> open_regular_at(int dir, const std::filesystem::path& name,
                                                         bool follow_links) {
    return open_at(dir, name, true, follow_links);
}

std::expected<std::string, std::error_code> read_document(const std::filesystem::path& path,
                                                          std::size_t cap, ReadOptions options) {
    options.regular_only = true; // a document is never a pipe's or a device's stream
    auto fd = open_to_read(path, options);
    if (!fd) return std::unexpected(fd.error());
    return read_document_fd(fd->get(), cap);
}

std::expected<std::size_t, std::error_code> pread_full(int fd, char* out, std::size_t n,
                                                       std::uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace quarn_storage
