#include "quarn_core/auth.hpp"

#include "quarn_json/ascii.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/unicode.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// SHA-256 through a context kept per thread and a digest fetched once: OpenSSL's one-shot call
// looks the algorithm up by name under a lock every time, and this runs for every request.
Digest digest_of(std::string_view text) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    Digest out{};
    unsigned int size = 0;
    if (sha256 == nullptr || context.ctx == nullptr ||
        EVP_DigestInit_ex2(context.ctx, sha256, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, out.data(), &size) != 1 || size != out.size()) {
        // Without a digest no credential can be checked; refuse to go on rather than admit.
        std::fputs("quarn: SHA-256 is not available\n", stderr);
        std::abort();
    }
    return out;
}

} // namespace

bool token_matches(std::string_view presented, std::string_view expected) {
    const Digest a = digest_of(presented);
    const Digest b = digest_of(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ExpectedToken::ExpectedToken(std::string text) : text_(std::move(text)), twice_(text_ + text_) {}

bool ExpectedToken::matches(std::string_view presented) const {
    if (text_.empty()) return presented.empty();
    const std::size_t n = text_.size();
    std::uint64_t difference = presented.size() == n ? 0 : 1;
    std::size_t i = 0, j = 0;
    // Eight bytes at a time against the repetition of the token; where each word starts in it
    // depends on positions only, so the work still follows the presented length alone.
    if (n >= 8) {
        for (; i + 8 <= presented.size(); i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, presented.data() + i, 8);
            std::memcpy(&b, twice_.data() + j, 8);
            difference |= a ^ b;
            j += 8;
            if (j >= n) j -= n;
        }
    }
    for (; i < presented.size(); ++i) {
        difference |= static_cast<unsigned char>(presented[i] ^ text_[j]);
        j = j + 1 == n ? 0 : j + 1;
    }
    // Read back through a volatile so that the compiler cannot stop at the first difference.
    volatile std::uint64_t settled = difference;
    return settled == 0;
}

std::optional<std::string_view> bearer_from_header(std::string_view value) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos || space != 6) return std::nullopt;
    if (!quarn_json::ascii::iequals(value.substr(0, 6), "bearer")) return std::nullopt;
    auto rest = quarn_contract::unicode::trim_white_space(value.substr(space + 1));
    if (rest.empty()) return std::nullopt;
    return rest;
}

} // namespace quarn_core::auth
