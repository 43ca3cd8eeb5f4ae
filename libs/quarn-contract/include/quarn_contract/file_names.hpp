#pragma once
// The characters a file name made from user text may not hold, the same on every platform the
// files travel to: the one rule behind export names, persona file names and hand-off names.
// Texts are UTF-8; a byte that does not start a well-formed sequence is never reserved and is
// kept as it is.
#include <string>
#include <string_view>

namespace quarn_contract::file_names {

// A hidden control (the control characters U+0000 to U+001F and U+007F to U+009F, and the
// bidirectional controls: unicode::is_hidden_control) or one of < > : " / \ | ? *. A direction
// override kept in a file name would show "song\u202E3pm.wav" as "songvaw.mp3".
bool is_reserved(char32_t c);

// The text with every reserved character replaced by `replacement`.
std::string replace_reserved(std::string_view s, char replacement);

// The text without leading and trailing full stops.
std::string_view trim_full_stops(std::string_view s);

} // namespace quarn_contract::file_names
