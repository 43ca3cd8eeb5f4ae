#pragma once
// Content digests: SHA-256 of files (streamed in 256 KiB blocks, never read whole), of open
// descriptors, of bytes in memory and of bytes that arrive in chunks, as 64 lower-case hex
// characters. Wherever a digest is stored, compared or sent, it is the text made here: every
// library that can depend on this one digests through it. Also slices of files for uploads.
#include "quarn_contract/digest.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quarn_storage::hash {

// Bytes read per step; the memory one digest needs besides the hash state.
inline constexpr std::size_t kBlockSize = 256 * 1024;
inline constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

struct HashOutput {
    std::string digest;     // 64 lower-case hex characters
    std::uint64_t bytes{0}; // how many bytes were hashed
    friend bool operator==(const HashOutput&, const HashOutput&) = default;
};

class HashError {
public:
    // The operating system's error from opening or reading, unchanged.
    struct Io {
        std::error_code error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    // The file held more than the cap allowed.
    struct TooLarge {
        std::uint64_t max_bytes;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    using Variant = std::variant<Io, TooLarge>;

    HashError(Io io) : value_(io) {}
    HashError(TooLarge too_large) : value_(too_large) {}

    const Variant& variant() const noexcept { return value_; }
    const Io* io() const noexcept { return std::get_if<Io>(&value_); }
    const TooLarge* too_large() const noexcept { return std::get_if<TooLarge>(&value_); }

    // The I/O error's own text, or "file is larger than <max_bytes> bytes".
    std::string display() const;

    friend bool operator==(const HashError&, const HashError&) = default;

private:
    Variant value_;
};

using HashResult = std::expected<HashOutput, HashError>;
using SliceResult = std::expected<std::vector<std::byte>, std::error_code>;

// Incremental SHA-256 (or SHA-512) for bytes that arrive in chunks (downloads, fields joined
// into one text): update() per chunk, then finish_hex(). The primitive itself lives in the
// records library, which needs it below this one (request hashes, pairing codes).
using Algorithm = quarn_contract::digest::Algorithm;
using Hasher = quarn_contract::digest::Hasher;

// Digest text of bytes in memory (SHA-512 as 128 lower-case hex characters): the records
// library's, named here too for the callers of this one.
using quarn_contract::digest::sha256_hex;
using quarn_contract::digest::sha512_hex;

// Digest of a whole file on the calling thread. Only Io errors.
HashResult sha256_file_blocking(const std::filesystem::path& path);
// As above, but a file of more than max_bytes bytes fails with TooLarge{max_bytes}; the check
// comes before each block is hashed, so an oversized file costs at most one block past the cap.
HashResult sha256_file_capped_blocking(const std::filesystem::path& path, std::uint64_t max_bytes);

// Digest of an open descriptor, read from where it is to its end (the descriptor stays open),
// with the same cap rule.
HashResult sha256_fd_blocking(int fd, std::uint64_t max_bytes = kNoCap);
// The same in any algorithm, as the digest's own bytes (32 for SHA-256, 64 for SHA-512).
std::expected<std::string, HashError> digest_fd_blocking(int fd, Algorithm algorithm,
                                                         std::uint64_t max_bytes = kNoCap);

// The same on the blocking pool, for code on the asynchronous run time.
boost::asio::awaitable<HashResult> sha256_file(std::filesystem::path path);
boost::asio::awaitable<HashResult> sha256_file_capped(std::filesystem::path path,
                                                      std::uint64_t max_bytes);

// At most `length` bytes starting `offset` bytes into the file; fewer only where the file ends
// first, none when `offset` is at or past the end.
SliceResult read_slice_blocking(const std::filesystem::path& path, std::uint64_t offset,
                                std::uint64_t length);
boost::asio::awaitable<SliceResult> read_slice(std::filesystem::path path, std::uint64_t offset,
                                               std::uint64_t length);

// Seam for services that digest files, so tests can substitute a double. Held as a
// std::shared_ptr<const FileHasher>; implementations must be safe to share between tasks.
class FileHasher {
public:
    virtual ~FileHasher() = default;
    // The same result as sha256_file.
    virtual boost::asio::awaitable<HashResult> hash_file(std::filesystem::path path) const = 0;
};

// The production FileHasher; stateless.
class Sha256FileHasher final : public FileHasher {
public:
    boost::asio::awaitable<HashResult> hash_file(std::filesystem::path path) const override;
};

} // namespace quarn_storage::hash
