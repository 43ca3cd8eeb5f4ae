#pragma once
// The folder names one adoption or restore gives its folders: a prefix and the UTC time as
// "%Y%m%dT%H%M%S" (fifteen characters that sort in time order).
#include <optional>
#include <string>
#include <string_view>

namespace quarn_adopt::stamp {

// Eight ASCII digits, "T", six ASCII digits.
bool is_stamp(std::string_view text);

// The stamp when `name` is exactly `prefix` followed by one.
std::optional<std::string> backup_stamp(std::string_view name, std::string_view prefix);

} // namespace quarn_adopt::stamp
