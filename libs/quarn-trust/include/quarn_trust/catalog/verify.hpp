#pragma once
// The detached signature of a signed catalog (and of the community trainings index, which is
// verified with the same key).
#include <optional>
#include <string_view>

namespace quarn_trust::catalog::verify {

// True when the signature text (trimmed of Unicode white space, decoded with the lenient base64
// rule) is a strict Ed25519 signature of exactly `message` under the key: `key_pem` when given,
// else the built-in catalog key. A key that does not parse verifies nothing.
// True when the signature text, read as verify_catalog_signature reads it, has the length of an
// Ed25519 signature: a text of any other form can verify nothing, so its document need not be
// fetched.
bool signature_well_formed(std::string_view signature_text);

bool verify_catalog_signature(std::string_view message, std::string_view signature_text,
                              std::optional<std::string_view> key_pem = std::nullopt);

} // namespace quarn_trust::catalog::verify
