#include "quarn_core/auth.hpp"

#include "quarn_json/ascii.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/unicode.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quarn_core::auth {

std::string generate_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without randomness no credential can be trusted; refuse to go on with a weak one.
        std::fputs("quarn: the system random source failed\n", stderr);
        std::abort();
    }
    return quarn_contract::digest::to_hex(bytes.data(), bytes.size());
}

namespace {

// The one-shot digest: no context to allocate, as this runs for every request.
Digest digest_of(std::string_view text) {
    Digest out{};
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

} // namespace

bool token_matches(std::string_view presented, std::string_view expected) {
    const Digest a = digest_of(presented);
    const Digest b = digest_of(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ExpectedToken::ExpectedToken(std::string text)
    : text_(std::move(text)), digest_(digest_of(text_)) {}

bool ExpectedToken::matches(std::string_view presented) const {
    const Digest a = digest_of(presented);
    return CRYPTO_memcmp(a.data(), digest_.data(), a.size()) == 0;
}

std::optional<std::string> bearer_from_header(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos || space != 6) return std::nullopt;
    if (!quarn_json::ascii::iequals(value.substr(0, 6), "bearer")) return std::nullopt;
    auto rest = quarn_contract::unicode::trim_white_space(value.substr(space + 1));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

} // namespace quarn_core::auth
