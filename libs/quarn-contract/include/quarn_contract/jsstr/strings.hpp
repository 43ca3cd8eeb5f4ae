#pragma once
// Lengths, cuts and whitespace of UTF-8 texts in the renderer's terms: UTF-16 code units and
// the JavaScript whitespace set.
//
// Inputs are expected to be valid UTF-8. A byte that does not start a well-formed sequence
// (stray continuation byte, truncated or overlong sequence, encoded surrogate, beyond U+10FFFF)
// is taken as one code point of UTF-16 length 1 that is not whitespace, so malformed input is
// measured and cut consistently and is never read out of bounds.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_contract::jsstr {

// Membership in the JavaScript whitespace set (what String#trim removes): U+0009-U+000D, U+0020,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF. Not U+0085 and
// not U+180E.
constexpr bool is_js_whitespace(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Number of UTF-16 code units: 2 for each code point above U+FFFF, 1 for every other.
std::size_t utf16_len(std::string_view s);

// The longest prefix whose UTF-16 length is at most n; a code point that would straddle the
// limit is left out whole, so the result never ends in half a surrogate pair.
std::string_view utf16_prefix(std::string_view s, std::size_t n);

// The last min(n, utf16_len(s)) UTF-16 units decoded back to UTF-8. A cut through a surrogate
// pair leaves an orphaned low surrogate, which becomes U+FFFD (as do malformed bytes).
std::string utf16_suffix_lossy(std::string_view s, std::size_t n);

// String#trim and String#trimEnd.
std::string_view js_trim(std::string_view s);
std::string_view js_trim_end(std::string_view s);

// Every maximal run of JavaScript whitespace replaced by one U+0020; leading and trailing runs
// are collapsed, not removed.
std::string collapse_spaces(std::string_view s);

} // namespace quarn_contract::jsstr
