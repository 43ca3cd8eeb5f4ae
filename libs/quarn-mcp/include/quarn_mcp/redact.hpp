#pragma once
// Secrets out of texts and values that leave the bridge: known tokens, values under
// secret-looking keys, and texts that look like credentials on their own.
#include "quarn_json/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quarn_mcp::redact {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact_text(std::string_view text, const std::vector<std::string>& secrets);
quarn_json::Value redact(const quarn_json::Value& value, const std::vector<std::string>& secrets);
bool is_secret_key(std::string_view key);
bool looks_like_secret(std::string_view text);

} // namespace quarn_mcp::redact
