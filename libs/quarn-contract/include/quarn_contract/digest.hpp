#pragma once
// SHA-256 and SHA-512 of bytes (and MD5, for formats that carry it, such as a FLAC stream's
// signature). Digests are written as lowercase hexadecimal everywhere.
#include <array>
#include <cstdint>
#include <memory>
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

Sha256 sha256(std::string_view bytes);
std::string to_hex(const void* bytes, std::size_t size);
std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);

} // namespace quarn_contract::digest
