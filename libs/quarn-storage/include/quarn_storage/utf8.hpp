#pragma once
// UTF-8 checks for texts that come from the operating system (paths, file bytes), which are byte
// strings that need not be valid UTF-8.
#include <string>
#include <string_view>

namespace quarn_storage::utf8 {

bool valid(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD, so a valid text
// comes back unchanged.
std::string lossy(std::string_view bytes);

} // namespace quarn_storage::utf8
