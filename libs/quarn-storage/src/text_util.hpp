#pragma once
// Text helpers shared by the network, log and diagnostics modules (not installed): ASCII case
// folding and the UTC time stamp form used in log lines and reports. Lossy UTF-8 decoding is in
// utf8.hpp; the Unicode White_Space property in quarn_contract/unicode.hpp.
#include <chrono>
#include <string>
#include <string_view>

namespace quarn_storage::detail::text {

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// "2026-03-14T09:26:53.589Z": UTC, three fractional digits (truncated), 24 characters.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

} // namespace quarn_storage::detail::text
