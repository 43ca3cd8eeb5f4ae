#include "quarn_trust/keys.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_trust/b64.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#ifndef QUARN_BUILTIN_CATALOG_KEY_BASE64
#define QUARN_BUILTIN_CATALOG_KEY_BASE64 ""
#endif
#ifndef QUARN_BUILTIN_RELEASE_KEY_BASE64
#define QUARN_BUILTIN_RELEASE_KEY_BASE64 ""
#endif

namespace quarn_trust::keys {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (33 bytes, no unused bits) }
constexpr unsigned char kEd25519SpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                  0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

void ensure_sodium() {
    // sodium_init is safe to call from several threads and more than once.
    static const int ready = sodium_init();
    (void)ready;
}

KeyError invalid(std::string message) {
    return KeyError{KeyError::Kind::Invalid, std::move(message)};
}

std::string pem_of_body(std::string_view body) {
    std::string pem(kBegin);
    pem += '\n';
    pem += body;
    pem += '\n';
    pem += kEnd;
    pem += '\n';
    return pem;
}

} // namespace

std::string KeyError::display() const {
    if (kind == Kind::NotEd25519) return "public key is not Ed25519";
    return "invalid public key: " + message;
}

std::expected<VerifyingKey, KeyError> parse_ed25519_public_key_pem(std::string_view pem) {
    const std::size_t begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return std::unexpected(invalid("no PUBLIC KEY PEM block"));
    const std::size_t body_start = begin + kBegin.size();
    const std::size_t end = pem.find(kEnd, body_start);
    if (end == std::string_view::npos)
        return std::unexpected(invalid("unterminated PUBLIC KEY PEM block"));
    std::string body;
    for (char c : pem.substr(body_start, end - body_start)) {
        if (!quarn_json::ascii::is_space(c)) body.push_back(c);
    }
    auto der = b64::decode_standard(body);
    if (!der) return std::unexpected(invalid("PEM body is not base64: " + der.error()));
    if (der->size() == 44 && std::memcmp(der->data(), kEd25519SpkiPrefix, 12) == 0) {
        VerifyingKey key;
        std::memcpy(key.bytes.data(), der->data() + 12, 32);
        ensure_sodium();
        if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1)
            return std::unexpected(invalid(
                "not a valid Ed25519 point: the key is not a canonical point of the prime-order "
                "subgroup"));
        return key;
    }
    if (!der->empty() && static_cast<unsigned char>((*der)[0]) == 0x30)
        return std::unexpected(KeyError{KeyError::Kind::NotEd25519, {}});
    return std::unexpected(invalid("PEM body is not a DER public key"));
}

bool verify_ed25519(const VerifyingKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != crypto_sign_BYTES) return false;
    ensure_sodium();
    // libsodium's detached verification is the strict form: it refuses small-order and
    // non-canonical keys and R, and S >= L.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.bytes.data()) == 0;
}

std::string ed25519_public_key_pem(const std::array<unsigned char, 32>& key) {
    std::string der(reinterpret_cast<const char*>(kEd25519SpkiPrefix), 12);
    der.append(reinterpret_cast<const char*>(key.data()), key.size());
    return pem_of_body(b64::encode_standard(der));
}

const std::string& builtin_catalog_key_pem() {
    static const std::string pem = pem_of_body(QUARN_BUILTIN_CATALOG_KEY_BASE64);
    return pem;
}

bool builtin_release_key_configured() {
    return std::string_view(QUARN_BUILTIN_RELEASE_KEY_BASE64).size() > 0;
}

const std::string& builtin_release_key_pem() {
    static const std::string pem = pem_of_body(QUARN_BUILTIN_RELEASE_KEY_BASE64);
    return pem;
}

} // namespace quarn_trust::keys
