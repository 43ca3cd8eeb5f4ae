#pragma once
// UTF-8 of texts that come from the operating system and from peers (paths, environment values,
// file bytes, response bodies), which are byte strings that need not be valid UTF-8: the check and
// the one lossy decoder, over the shared decoder of quarn_json/utf8.hpp.
#include <string>
#include <string_view>

namespace quarn_storage::utf8 {

bool valid(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD (Unicode's "maximal
// subpart" practice, as browsers and most decoders do), so a valid text comes back unchanged.
std::string lossy(std::string_view bytes);

} // namespace quarn_storage::utf8
