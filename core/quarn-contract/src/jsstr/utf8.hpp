#pragma once
// Private UTF-8 stepping shared by the string and number rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_contract::jsstr::detail {

struct CodePoint {
    char32_t value;      // U+FFFD for a malformed byte
    std::uint8_t length; // bytes consumed, 1..4
    bool valid;
};

// Decodes the code point starting at s[i] (i < s.size()). A byte that does not start a
// well-formed sequence (Unicode's table of well-formed byte sequences) is consumed alone and
// reported invalid, which callers treat as one non-whitespace code point of UTF-16 length 1.
inline CodePoint decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
    const unsigned c0 = byte(0);
    if (c0 < 0x80) return {c0, 1, true};
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {((c0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu), 2, true};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (cont(1) && cont(2)) {
            const char32_t cp = ((c0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (cont(1) && cont(2) && cont(3)) {
            const char32_t cp = ((c0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                                ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
        }
    }
    return {0xFFFD, 1, false};
}

inline std::size_t utf16_units(const CodePoint& cp) {
    return cp.value > 0xFFFF ? 2 : 1;
}

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Appends s[from..] with every malformed byte replaced by U+FFFD.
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
