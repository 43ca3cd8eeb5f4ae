#pragma once
// What the audit log does to every text besides removing secrets: the home folder shortened to
// "~" and long texts cut.
#include "quarn_json/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quarn_mcp::audit_redact {

inline constexpr std::size_t kClipChars = 1000;

quarn_json::Value scrub(const quarn_json::Value& value, const std::optional<std::string>& home);
std::string redact_home_text(std::string_view text, std::string_view home);
std::string clip(std::string_view text);
// HOME, else USERPROFILE, when it is text and more than one character without trailing
// separators.
std::optional<std::string> home_dir();

} // namespace quarn_mcp::audit_redact
