#pragma once
// UTF-8 checks for texts that come from the operating system (paths, environment values, file
// bytes), which are byte strings that need not be valid UTF-8. Not installed.
#include <string>
#include <string_view>

namespace quarn_storage::detail {

bool valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD (the Unicode
// "maximal subpart" practice), so a valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

} // namespace quarn_storage::detail
