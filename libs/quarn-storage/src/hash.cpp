// Blocking digest and slice code; the asynchronous forms in hash_async.cpp run it on the
// blocking pool.
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>

namespace quarn_storage::hash {
namespace {

using detail::last_os_error;
using detail::UniqueFd;

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The descriptor's bytes from where it is to its end through `digest`; how many there were.
std::expected<std::uint64_t, HashError> digest_to_end(int fd, Hasher& digest,
                                                      std::uint64_t max_bytes) {
    const auto buffer = std::make_unique<unsigned char[]>(kBlockSize); // zero-filled
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kBlockSize);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(HashError(HashError::Io{last_os_error()}));
        }
        if (n == 0) {
            return count;
        }
        count += static_cast<std::uint64_t>(n);
        if (count > max_bytes) {
            return std::unexpected(HashError(HashError::TooLarge{max_bytes}));
        }
        digest.update(buffer.get(), static_cast<std::size_t>(n));
    }
}

HashError io_error(std::error_code ec) {
    return HashError(HashError::Io{ec});
}

} // namespace

std::string HashError::display() const {
    if (const auto* e = io()) {
        return e->error.message();
    }
    return "file is larger than " + std::to_string(too_large()->max_bytes) + " bytes";
}

HashResult sha256_file_capped_blocking(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto fd = open_regular(path);
    if (!fd) {
        return std::unexpected(io_error(fd.error()));
    }
    // Only a hint for read-ahead; a file system that ignores it changes nothing.
    (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return sha256_fd_blocking(fd->get(), max_bytes);
}

HashResult sha256_fd_blocking(int fd, std::uint64_t max_bytes) {
    Hasher digest(Algorithm::Sha256);
    auto count = digest_to_end(fd, digest, max_bytes);
    if (!count) {
        return std::unexpected(count.error());
    }
    return HashOutput{digest.finish_hex(), *count};
}

std::expected<std::string, HashError> digest_fd_blocking(int fd, Algorithm algorithm,
                                                         std::uint64_t max_bytes) {
    Hasher digest(algorithm);
    auto count = digest_to_end(fd, digest, max_bytes);
    if (!count) {
        return std::unexpected(count.error());
    }
    return digest.finish_bytes();
}

HashResult sha256_file_blocking(const std::filesystem::path& path) {
    return sha256_file_capped_blocking(path, kNoCap);
}

SliceResult read_slice_blocking(const std::filesystem::path& path, std::uint64_t offset,
                                std::uint64_t length) {
    auto opened = open_regular(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const UniqueFd fd = std::move(*opened);
    std::vector<std::byte> out;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Past the end there is nothing to read, however far: the kernel would refuse an
        // offset beyond the largest file size instead of reporting the end.
        if (offset >= size) {
            return out;
        }
        // `length` may be far larger than the file ("the rest of the file"), so the file size,
        // not the length, sizes the buffer; it still grows with what is actually read.
        out.reserve(static_cast<std::size_t>(std::min(length, size - offset)));
    }
    std::uint64_t pos = offset;
    while (out.size() < length) {
        if (pos > kMaxOffset) {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - out.size(), kBlockSize));
        const std::size_t have = out.size();
        out.resize(have + want);
        const ssize_t n = ::pread(fd.get(), out.data() + have, want, static_cast<off_t>(pos));
        if (n < 0) {
            const std::error_code ec = last_os_error();
            out.resize(have);
            if (ec.value() == EINTR) {
                continue;
            }
            return std::unexpected(ec);
        }
        out.resize(have + static_cast<std::size_t>(n));
        if (n == 0) {
            break;
        }
        pos += static_cast<std::uint64_t>(n);
    }
    return out;
}

} // namespace quarn_storage::hash
