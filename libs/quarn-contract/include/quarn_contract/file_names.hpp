#pragma once
// The characters a file name made from user text may not hold, the same on every platform the
// files travel to: the one rule behind export names, persona file names and hand-off names.
// Texts are UTF-8; a byte that does not start a well-formed sequence is never reserved and is
// kept as it is.
#include <string>
#include <string_view>

namespace quarn_contract::file_names {

// A control character (U+0000 to U+001F, U+007F to U+009F) or one of < > : " / \ | ? *.
bool is_reserved(char32_t c);

// The text with every reserved character replaced by `replacement`.
std::string replace_reserved(std::string_view s, char replacement);

// The text without leading and trailing full stops.
std::string_view trim_full_stops(std::string_view s);

} // namespace quarn_contract::file_names
