#include "quarn_contract/white_space.hpp"

#include <cstddef>

namespace quarn_contract::white_space {

namespace {

// The code point starting at s[i] and its length, or length 0 when the bytes there are not a
// white space character (only the few multi-byte white space characters are decoded).
struct Decoded {
    char32_t c;
    std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    if (b(0) < 0x80) return {b(0), 1};
    if (b(0) >= 0xC2 && b(0) <= 0xDF && left >= 2 && (b(1) & 0xC0) == 0x80)
        return {static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    if ((b(0) & 0xF0) == 0xE0 && left >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
        (b(0) != 0xE0 || b(1) >= 0xA0)) // no overlong forms
        return {static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)),
                3};
    return {0, 0};
}

bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
    const Decoded d = decode_at(s, i);
    len = d.len;
    return d.len != 0 && is_white_space(d.c);
}

} // namespace

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    std::size_t len = 0;
    while (start < s.size() && white_at(s, start, len))
        start += len;
    std::size_t end = s.size();
    while (end > start) {
        // step back to the start of the last character: at most three continuation bytes
        std::size_t p = end - 1;
        while (p > start && end - p < 3 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80)
            --p;
        if (!white_at(s, p, len) || p + len != end) break;
        end = p;
    }
    return s.substr(start, end - start);
}

} // namespace quarn_contract::white_space
