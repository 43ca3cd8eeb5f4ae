#pragma once
// Text helpers shared by the network, log and diagnostics modules (not installed): lossy UTF-8
// decoding of bytes from files and peers, Unicode white-space trimming, ASCII case folding and
// the UTC time stamp form used in log lines and reports.
#include <chrono>
#include <string>
#include <string_view>

namespace quarn_storage::detail::text {

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD (Unicode's
// "maximal subpart" practice, as browsers and most decoders do); valid text is unchanged.
std::string decode_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode White_Space. Ill-formed bytes are not space.
std::string_view trim_white_space(std::string_view s);

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// "2026-03-14T09:26:53.589Z": UTC, three fractional digits (truncated), 24 characters.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

} // namespace quarn_storage::detail::text
