#pragma once
// The guard every archive entry passes before anything is written for it.
#include "quarn_plugins/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_plugins::zip_guard {

// The text as a JSON string literal, for entry names in messages.
std::string quoted(std::string_view text);

// `attributes` holds the Unix mode in its upper 16 bits. Refused with
// "archive entry <quoted name> is a symlink" for a link, and "... has an unsafe name" for a name
// that starts with "/", holds one of ? * \ : > < | or NUL, has a ".." component, or a component
// whose stem (before its first ".") is a Windows device name (con, prn, aux, nul, com0-9,
// lpt0-9, any letter case).
Result<void> assert_safe_zip_entry(std::string_view name, std::uint32_t attributes);

} // namespace quarn_plugins::zip_guard
