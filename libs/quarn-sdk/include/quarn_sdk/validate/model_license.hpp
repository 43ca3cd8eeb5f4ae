#pragma once
// The rules for a manifest's "modelLicenses" list.
#include "quarn_json/value.hpp"
#include "quarn_sdk/validate.hpp"

#include <string_view>

namespace quarn_sdk::validate::model_license {

// An SPDX licence identifier or a "LicenseRef-" identifier.
inline constexpr std::string_view SPDX_LIKE = R"(^(?:LicenseRef-)?[A-Za-z0-9][A-Za-z0-9.+-]*$)";
// A short revision token: 1 to 32 characters, a letter or digit first.
inline constexpr std::string_view REVISION = R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,31}$)";
// "https://" in any letter case, then at least one character and no white space anywhere. White
// space is Unicode's White_Space set, spelled out because the engine's \s is ASCII only.
inline constexpr std::string_view HTTPS_NO_SPACE =
    R"(^(?i)https://[^\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]+$)";

inline constexpr std::size_t kMaxNotices = 8;
inline constexpr std::size_t kMaxShortText = 120; // spdx, model, termsUrl, revision, attribution
inline constexpr std::size_t kMaxSummary = 600;   // UTF-16 code units, as the renderer counts

bool matches_spdx_like(std::string_view text);
bool matches_revision(std::string_view text);
bool matches_https_no_space(std::string_view text);

// Appends the problems of `value` (the member "modelLicenses") at `path` (its path).
void validate_model_licenses(Errors& errors, const quarn_json::Value& value, std::string_view path);

} // namespace quarn_sdk::validate::model_license
