#pragma once
// Text helpers shared by the log and diagnostics modules (not installed): the UTC time stamp
// form used in log lines and reports. ASCII case folding is in quarn_json/ascii.hpp, lossy UTF-8
// decoding in utf8.hpp, the Unicode White_Space property in quarn_contract/unicode.hpp.
#include <chrono>
#include <string>
#include <string_view>

namespace quarn_storage::detail::text {

// "2026-03-14T09:26:53.589Z": UTC, three fractional digits (truncated), 24 characters.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

} // namespace quarn_storage::detail::text
