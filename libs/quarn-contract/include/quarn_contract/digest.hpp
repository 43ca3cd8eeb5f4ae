#pragma once
// SHA-256 and SHA-512 of bytes (and MD5, for formats that carry it, such as a FLAC stream's
// signature). Digests are written as lowercase hexadecimal everywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarn_contract::digest {

using Sha256 = std::array<std::uint8_t, 32>;

enum class Algorithm : std::uint8_t { Sha256, Sha512, Md5 };

// Incremental digest for inputs hashed in pieces (files, concatenated fields).
class Hasher {
public:
    explicit Hasher(Algorithm algorithm = Algorithm::Sha256);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    void update(const void* data, std::size_t size);
    // The digest bytes (32 for SHA-256, 64 for SHA-512, 16 for MD5); the hasher is spent
    // afterwards.
    std::string finish_bytes();
    std::string finish_hex();
    Sha256 finish_sha256();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest text this system writes: 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// The SHA-256 of bytes in memory, through a context kept per thread (it runs for every request's
// credential).
Sha256 sha256(std::string_view bytes);
std::string to_hex(const void* bytes, std::size_t size);
// The digest text of bytes in memory; SHA-512 as 128 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha512_hex(std::string_view bytes);
std::string sha512_hex(std::span<const std::byte> bytes);

// Whether two secrets are equal, compared through their SHA-256 digests in constant time: neither
// their content nor their lengths show in the time taken.
bool same_secret(std::string_view a, std::string_view b);

} // namespace quarn_contract::digest
