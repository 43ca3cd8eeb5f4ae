#pragma once
// Private UTF-8 stepping of the string and number rules, over the shared decoder of
// quarn_json/utf8.hpp. The renderer's rules step over malformed text one byte at a time: a byte
// that does not start a well-formed sequence is one code point of UTF-16 length 1.
#include "quarn_json/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_contract::jsstr::detail {

using quarn_json::utf8::CodePoint;

// The code point starting at s[i] (i < s.size()); a malformed byte is consumed alone (length 1,
// value U+FFFD, not valid), which callers treat as one non-whitespace code point.
inline CodePoint decode_at(std::string_view s, std::size_t i) {
    CodePoint cp = quarn_json::utf8::decode_at(s, i);
    if (!cp.valid) cp.length = 1;
    return cp;
}

inline std::size_t utf16_units(const CodePoint& cp) {
    return cp.value > 0xFFFF ? 2 : 1;
}

inline constexpr std::string_view kReplacementUtf8 = quarn_json::utf8::kReplacement;

// Appends s[from..] with every malformed byte replaced by U+FFFD: one replacement per byte, so
// that the result has the UTF-16 length the renderer's rules measured for the input.
inline void append_lossy(std::string& out, std::string_view s, std::size_t from) {
    std::size_t run = from; // start of the pending well-formed run
    for (std::size_t i = from; i < s.size();) {
        const CodePoint cp = decode_at(s, i);
        if (!cp.valid) {
            out.append(s.substr(run, i - run));
            out.append(kReplacementUtf8);
            run = i + 1;
        }
        i += cp.length;
    }
    out.append(s.substr(run));
}

} // namespace quarn_contract::jsstr::detail
