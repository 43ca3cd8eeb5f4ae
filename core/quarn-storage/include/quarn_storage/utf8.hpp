#pragma once
// UTF-8 checks for bytes from outside the program (process output, environment values, file
// contents), which need not be valid text.
#include <string>
#include <string_view>

namespace quarn_storage::utf8 {

bool valid(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD (the Unicode
// "maximal subpart" practice), so a valid text comes back unchanged.
std::string lossy(std::string_view bytes);

} // namespace quarn_storage::utf8
