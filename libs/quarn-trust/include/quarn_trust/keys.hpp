#pragma once
// Ed25519 public keys from PEM text and strict signature verification.
//
// Strict means RFC 8032 verification that also refuses a public key or a signature point R of
// small order, a non-canonical S, and non-canonical point encodings, so one message never has
// two valid signatures and a degenerate key verifies nothing.
//
// The program carries two keys of its own, the catalog key and the release key. Their values are
// build settings (the CMake cache settings QUARN_CATALOG_KEY_BASE64 and QUARN_RELEASE_KEY_BASE64,
// each the base64 body of the key's SubjectPublicKeyInfo); the placeholder default is empty,
// which parses as no key, so a build without real keys verifies nothing.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarn_trust::keys {

// A 32-byte Ed25519 public key that decodes to a point of the prime-order subgroup.
struct VerifyingKey {
    std::array<unsigned char, 32> bytes{};
    bool operator==(const VerifyingKey&) const = default;
};

struct KeyError {
    enum class Kind : std::uint8_t {
        NotEd25519, // a DER public key of another algorithm
        Invalid,    // anything else; `message` says what
    };
    Kind kind = Kind::Invalid;
    std::string message;

    // "public key is not Ed25519", or "invalid public key: " followed by the message.
    std::string display() const;
    bool operator==(const KeyError&) const = default;
};

// The first "-----BEGIN PUBLIC KEY-----" block of the text (anything may surround it): its body
// without white space, decoded as canonical standard base64, must be the 44-byte DER form of an
// Ed25519 SubjectPublicKeyInfo (RFC 8410) whose key is a valid point.
std::expected<VerifyingKey, KeyError> parse_ed25519_public_key_pem(std::string_view pem);

// True when `signature` is exactly 64 bytes and verifies `message` under `key` in the strict
// form described above.
bool verify_ed25519(const VerifyingKey& key, std::string_view message, std::string_view signature);

// The PEM text of a 32-byte key: begin line, one line of 60 base64 characters, end line, each
// ended by a line feed (113 bytes).
std::string ed25519_public_key_pem(const std::array<unsigned char, 32>& key);

// The built-in keys as PEM texts, made from the build settings.
const std::string& builtin_catalog_key_pem();
const std::string& builtin_release_key_pem();
// False for the empty placeholder: the build has no release key at all.
bool builtin_release_key_configured();

} // namespace quarn_trust::keys
