#pragma once
// Blankness by the Unicode White_Space property, which the record checks use (not the renderer's
// trim set: U+0085 is white space here, U+FEFF is not).
#include <string_view>

namespace quarn_contract::white_space {

// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
constexpr bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The text without leading and trailing white space. A byte that does not start well-formed
// UTF-8 is not white space.
std::string_view trim(std::string_view s);

// Empty after trimming.
inline bool is_blank(std::string_view s) {
    return trim(s).empty();
}

} // namespace quarn_contract::white_space
