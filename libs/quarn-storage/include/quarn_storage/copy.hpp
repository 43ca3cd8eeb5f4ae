#pragma once
// Copying one open file into another while hashing the bytes: the one copy loop of the libraries
// (imported adapter files, persona clips, hand-off folders, exported stems), with a byte cap that
// holds even when the source grows after its size was checked.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <system_error>

namespace quarn_storage::copy {

struct CopyOptions {
    // More bytes than this fail with TooLarge before the block that passes it is hashed or
    // written.
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    // Bytes read at a time. A refusal at the cap counts the bytes read up to the block that
    // passed it, so a caller that names the count keeps its own block size.
    std::size_t block = 64 * 1024;
    // Off for a copy whose digest nobody reads (a file exported as it is): `sha256` stays empty.
    bool hash = true;
};

struct Copied {
    std::uint64_t bytes = 0;
    std::string sha256; // 64 lower-case hexadecimal digits of the bytes written, when hashed
};

struct CopyError {
    enum class Kind : std::uint8_t { Read, Write, TooLarge };
    Kind kind = Kind::Read;
    std::error_code code;    // Read and Write: the operating system's error
    std::uint64_t bytes = 0; // TooLarge: the bytes read when the cap was passed
};

// Reads `from` from where it stands to its end and writes every byte to `to`, retrying
// interrupted reads and short writes. Neither descriptor is closed: callers open both with the
// flags their files need (no link followed, never an existing file, a mode set outright) and
// close the destination themselves to learn the close error.
std::expected<Copied, CopyError> copy_hashed(int from, int to, const CopyOptions& options = {});

} // namespace quarn_storage::copy
