#pragma once
// The protocol's small secret functions: random tokens, constant-time comparison, the rule for a
// configured intro secret, and the bearer token of an authorization header.
#include <optional>
#include <string>
#include <string_view>

namespace vexlo_protocol::pair::store {

// 64 lower-case hexadecimal characters from 32 bytes of the operating system's random source.
std::string generate_token();

} // namespace vexlo_protocol::pair::store

namespace vexlo_protocol::pair::token {

// Compares the SHA-256 digests of both texts without branching on where they differ.
bool token_matches(std::string_view presented, std::string_view expected);
// At least 32 bytes, each an ASCII letter, digit, '-', '.', '_' or '~'.
bool intro_acceptable(std::string_view text);
// "Bearer <token>" (scheme in any letter case, one space at byte 6); the token trimmed.
std::optional<std::string> bearer_from_header(std::string_view value);
// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

} // namespace vexlo_protocol::pair::token
