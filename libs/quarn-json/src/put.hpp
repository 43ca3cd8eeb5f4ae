#pragma once
// Texts put at a pointer into room the caller has measured: the number texts and the writer build
// on it, without a string's size checks at every step.
#include <cstring>
#include <string_view>

namespace quarn_json::detail {

// Puts `text` at `out` and returns its end.
inline char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

} // namespace quarn_json::detail
