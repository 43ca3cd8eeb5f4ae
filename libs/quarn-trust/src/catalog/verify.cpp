#include "quarn_trust/catalog/verify.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_trust/b64.hpp"
#include "quarn_trust/keys.hpp"

namespace quarn_trust::catalog::verify {

namespace {

std::string signature_bytes(std::string_view text) {
    return b64::decode_lenient(quarn_contract::unicode::trim_white_space(text));
}

} // namespace

bool signature_well_formed(std::string_view signature_text) {
    return signature_bytes(signature_text).size() == 64;
}

bool verify_catalog_signature(std::string_view message, std::string_view signature_text,
                              std::optional<std::string_view> key_pem) {
    const std::string_view pem = key_pem ? *key_pem : keys::builtin_catalog_key_pem();
    auto key = keys::parse_ed25519_public_key_pem(pem);
    if (!key) return false;
    return keys::verify_ed25519(*key, message, signature_bytes(signature_text));
}

} // namespace quarn_trust::catalog::verify
