#pragma once
// JSON's whitespace, and the scan past it that the reader's token steps share. Not installed.
#include <cstddef>

namespace quarn_json::detail {

inline bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Above the space: not whitespace, and for text that is JSON the start of a token.
constexpr bool above_space(char c) {
    return static_cast<unsigned char>(c) > ' ';
}

// Past the whitespace from `pos` on.
[[gnu::always_inline]] inline std::size_t whitespace_end(const char* p, std::size_t pos,
                                                         std::size_t n) {
    // Most places have none: one look settles them.
    if (pos < n && above_space(p[pos])) return pos;
    while (pos < n && is_ws(p[pos]))
        ++pos;
    return pos;
}

} // namespace quarn_json::detail
