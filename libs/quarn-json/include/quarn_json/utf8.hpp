#pragma once
// UTF-8 walking by Unicode's table of well-formed byte sequences (Table 3-7 of the standard):
// the one decoder under the JSON text reader, the renderer's string rules and the Unicode text
// helpers. Overlong forms, encoded surrogates and values above U+10FFFF are ill-formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_json::utf8 {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct CodePoint {
    char32_t value;      // U+FFFD when not valid
    std::uint8_t length; // valid: the sequence's bytes (1..4); else its maximal ill-formed
                         // subpart: the lead byte and the continuation bytes that still fit (1..3)
    bool valid;
};

// A byte that continues a sequence (10xxxxxx) rather than starting a character.
constexpr bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Where a text cut near `at` (at <= s.size()) keeps its characters whole: the start of the
// character that holds s[at] (at when s[at] starts one, 0 at the least) ...
constexpr std::size_t boundary_at_or_before(std::string_view s, std::size_t at) {
    while (at > 0 && at < s.size() && is_continuation(static_cast<unsigned char>(s[at])))
        --at;
    return at;
}

// ... or the start of the next character (s.size() at the most).
constexpr std::size_t boundary_at_or_after(std::string_view s, std::size_t at) {
    while (at < s.size() && is_continuation(static_cast<unsigned char>(s[at])))
        ++at;
    return at;
}

// The sequence starting at s[i] (i < s.size()). Callers that step over malformed text one byte
// at a time use 1 in place of `length` when the sequence is not valid.
constexpr CodePoint decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    unsigned low = 0x80; // range of the first continuation byte
    unsigned high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, static_cast<std::uint8_t>(k), false};
        const unsigned c = byte(k);
        if (c < low || c > high) return {0xFFFD, static_cast<std::uint8_t>(k), false};
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (c & 0x3Fu);
    }
    return {value, static_cast<std::uint8_t>(need + 1), true};
}

// The bytes of the character at s[i] (i < s.size()) when stepping over text that need not be
// well-formed: the length its lead byte announces (1 for ASCII and for a stray continuation
// byte), cut short where a byte that is not a continuation byte, or the end, comes first. Unlike
// decode_at it checks no ranges, so an encoded surrogate (the 3-byte form of a lone \uD800
// escape) or an overlong form counts as one character. Never 0.
constexpr std::size_t lenient_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t announced = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t n = 1;
    while (n < announced && i + n < s.size() &&
           is_continuation(static_cast<unsigned char>(s[i + n])))
        ++n;
    return n;
}

// The text is well-formed UTF-8.
constexpr bool is_valid(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
        while (i + 8 <= n) {
            unsigned char any = 0;
            for (std::size_t k = 0; k < 8; ++k)
                any |= static_cast<unsigned char>(s[i + k]);
            if (any & 0x80) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const CodePoint cp = decode_at(s, i);
        if (!cp.valid) return false;
        i += cp.length;
    }
    return true;
}

// The sequence at s[i], found not valid by decode_at, is only cut short by the end of the text:
// its lead byte and every continuation byte there could still start a well-formed sequence.
constexpr bool cut_at_end(std::string_view s, std::size_t i, const CodePoint& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    return !cp.valid && i + cp.length == s.size() && lead >= 0xC2 && lead <= 0xF4;
}

// The longest prefix of at most `count` scalar values of a valid text.
constexpr std::string_view prefix_scalars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n)
        i += decode_at(s, i).length;
    return s.substr(0, i);
}

// Checks text that arrives in chunks (pipes, streamed bodies): a sequence cut at the end of one
// chunk continues in the next. Once a chunk makes the text ill-formed it stays invalid.
class Stream {
public:
    void feed(std::string_view bytes);
    bool invalid() const noexcept { return invalid_; }
    // The bytes so far end between two scalar values.
    bool at_boundary() const noexcept { return pending_size_ == 0; }
    // Everything fed so far is well-formed UTF-8 and nothing is left cut.
    bool complete() const noexcept { return !invalid_ && at_boundary(); }
    void reset() noexcept { *this = Stream{}; }

private:
    char pending_[3] = {}; // the start of a sequence cut at the end of the last chunk
    std::uint8_t pending_size_ = 0;
    bool invalid_ = false;
};

// Appends the UTF-8 form of a scalar value (cp <= U+10FFFF, not a surrogate).
void append(std::string& out, char32_t cp);

} // namespace quarn_json::utf8
