#pragma once
// The protocol's small secret functions: random tokens, the rule for a configured intro secret,
// and the bearer token of an authorization header.
#include <optional>
#include <string>
#include <string_view>

namespace vexlo_protocol::pair::store {

// 64 lower-case hexadecimal characters from 32 bytes of the operating system's random source.
std::string generate_token();

} // namespace vexlo_protocol::pair::store

namespace vexlo_protocol::pair::token {

// At least 32 bytes, each an ASCII letter, digit, '-', '.', '_' or '~'.
bool intro_acceptable(std::string_view text);
// "Bearer <token>" (scheme in any letter case, one space at byte 6); the token trimmed.
std::optional<std::string> bearer_from_header(std::string_view value);

} // namespace vexlo_protocol::pair::token
