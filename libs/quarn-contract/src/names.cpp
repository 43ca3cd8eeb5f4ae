#include "quarn_contract/names.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/utf8.hpp"

#include <algorithm>

namespace quarn_contract::names {

namespace {

using quarn_json::utf8::CodePoint;
using quarn_json::utf8::decode_at;

// Each character of the text in turn: its decoding and its bytes (one malformed subpart at a
// time, as the decoder steps over it).
template <class F> void each(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint cp = decode_at(s, i);
        f(cp, s.substr(i, cp.length));
        i += cp.length;
    }
}

bool white_or_dot(char32_t c) {
    return c == U'.' || unicode::is_white_space(c);
}

// The text without white space and full stops at its end ...
std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        const std::size_t last = quarn_json::utf8::boundary_at_or_before(s, s.size() - 1);
        const CodePoint cp = decode_at(s, last);
        if (!cp.valid || last + cp.length != s.size() || !white_or_dot(cp.value)) break;
        s.remove_suffix(cp.length);
    }
    return s;
}

// ... and at either end, however they alternate.
std::string_view trim_spaces_and_stops(std::string_view s) {
    while (!s.empty()) {
        const CodePoint cp = decode_at(s, 0);
        if (!cp.valid || !white_or_dot(cp.value)) break;
        s.remove_prefix(cp.length);
    }
    return trim_end(s);
}

// The longest start of the text within `bytes`, cut at a character boundary.
std::string_view within(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    return s.substr(0, quarn_json::utf8::boundary_at_or_before(s, bytes));
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool device_stem(std::string_view stem) {
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string upper(stem.substr(0, 3));
    for (char& c : upper)
        c = ascii_upper(c);
    if (stem.size() == 3)
        return upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
    if (upper != "COM" && upper != "LPT") return false;
    const std::string_view digit = stem.substr(3);
    // One digit, or superscript one (U+00B9), two (U+00B2) or three (U+00B3).
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" ||
           digit == "\u00B2" || digit == "\u00B3";
}

} // namespace

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_hidden(char32_t c) {
    if (is_control(c)) return true;
    if (c < 0x00AD) return false;
    // Unicode's default ignorable code points, which a font draws as nothing, and the line and
    // paragraph separators.
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kHidden[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    for (const Range& r : kHidden)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

bool has_hidden(std::string_view s) {
    bool found = false;
    each(s, [&](const CodePoint& cp, std::string_view) {
        found = found || (cp.valid && is_hidden(cp.value));
    });
    return found;
}

std::string without_hidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    each(s, [&](const CodePoint& cp, std::string_view bytes) {
        if (!cp.valid || !is_hidden(cp.value))
            out.append(bytes);
        else if (unicode::is_white_space(cp.value))
            out.push_back(' ');
    });
    return out;
}

std::string replace_hidden(std::string_view s, char replacement) {
    std::string out;
    out.reserve(s.size());
    each(s, [&](const CodePoint& cp, std::string_view bytes) {
        if (cp.valid && is_hidden(cp.value))
            out.push_back(replacement);
        else
            out.append(bytes);
    });
    return out;
}

std::string cleaned(std::string_view s) {
    return std::string(jsstr::js_trim(without_hidden(s)));
}

bool over_cap(std::string_view name) {
    return jsstr::utf16_len(name) > kMaxUnits;
}

std::string capped(std::string_view s) {
    const std::string name = cleaned(s);
    return std::string(jsstr::js_trim_end(jsstr::utf16_prefix(name, kMaxUnits)));
}

bool is_refused_in_file_name(char32_t c) {
    if (is_hidden(c)) return true;
    switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
        return true;
    default:
        return false;
    }
}

bool is_device_name(std::string_view name) {
    return device_stem(name.substr(0, name.find('.')));
}

std::string file_stem(std::string_view name, const StemRule& rule) {
    std::string mapped;
    mapped.reserve(name.size());
    each(name, [&](const CodePoint& cp, std::string_view bytes) {
        if (cp.valid && is_refused_in_file_name(cp.value))
            mapped.push_back(rule.replacement);
        else
            mapped.append(bytes);
    });
    const std::size_t budget = rule.room < kMaxFileNameBytes ? kMaxFileNameBytes - rule.room : 0;
    const auto cut = [budget](std::string_view s) {
        return trim_end(within(jsstr::utf16_prefix(s, kMaxUnits), budget));
    };
    const std::string_view stem = cut(trim_spaces_and_stops(mapped));
    if (stem.empty()) return std::string(rule.fallback);
    if (!is_device_name(stem)) return std::string(stem);
    // The word goes right after the device name, so that the part before the first "." is no
    // longer one; what follows gives way to keep the cap and the room.
    const std::size_t dot = std::min(stem.find('.'), stem.size());
    std::string head(stem.substr(0, dot));
    while (!head.empty() && head.back() == ' ')
        head.pop_back();
    const std::string marked =
        head + "-" + std::string(rule.device_word) + std::string(stem.substr(dot));
    return std::string(cut(marked));
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    bool refused = false;
    each(name, [&](const CodePoint& cp, std::string_view) {
        refused = refused || (cp.valid && is_refused_in_file_name(cp.value));
    });
    return !refused && !is_device_name(name);
}

} // namespace quarn_contract::names
