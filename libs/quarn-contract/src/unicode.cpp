#include "quarn_contract/unicode.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>

namespace quarn_contract::unicode {

namespace {

using quarn_json::utf8::CodePoint;

bool white_at(const CodePoint& cp) {
    return cp.valid && is_white_space(cp.value);
}

enum class Case { Lower, Upper };

// UTF-8 through ICU's full case mapping with the root locale and back; malformed input becomes
// U+FFFD. Empty when ICU refuses (only for texts beyond its 32-bit lengths).
std::string map_case(std::string_view text, Case to) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    std::u16string utf16(text.size(), u'\0');
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    utf16.resize(static_cast<std::size_t>(len16));
    // A mapping may lengthen the text; ask for the length when the first guess is short.
    std::u16string mapped(utf16.size() + 16, u'\0');
    int32_t n = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        n = to == Case::Lower
                ? u_strToLower(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(),
                               static_cast<int32_t>(utf16.size()), "", &status)
                : u_strToUpper(mapped.data(), static_cast<int32_t>(mapped.size()), utf16.data(),
                               static_cast<int32_t>(utf16.size()), "", &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        mapped.assign(static_cast<std::size_t>(n), u'\0');
    }
    if (U_FAILURE(status)) return {};
    mapped.resize(static_cast<std::size_t>(n));
    std::string out(mapped.size() * 3, '\0');
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, mapped.data(),
                static_cast<int32_t>(mapped.size()), &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(len8));
    return out;
}

} // namespace

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

namespace {

// White_Space among the ASCII characters: tab, line feed, vertical tab, form feed, carriage
// return and space. An ASCII byte is never part of a longer sequence, well-formed or not, so it
// is judged on its own without decoding or asking ICU.
constexpr bool ascii_white(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto c = static_cast<unsigned char>(s[begin]);
        if (c < 0x80) {
            if (!ascii_white(c)) break;
            ++begin;
            continue;
        }
        const CodePoint cp = quarn_json::utf8::decode_at(s, begin);
        if (!white_at(cp)) break;
        begin += cp.length;
    }
    // From the back while the bytes are ASCII: the first that is not white space ends the text.
    std::size_t end = s.size();
    while (end > begin && static_cast<unsigned char>(s[end - 1]) < 0x80 &&
           ascii_white(static_cast<unsigned char>(s[end - 1])))
        --end;
    if (end == begin || static_cast<unsigned char>(s[end - 1]) < 0x80)
        return s.substr(begin, end - begin);
    // Otherwise scan forward so that malformed bytes are stepped over exactly as from the front;
    // the end of the kept text is the end of its last character that is not white space.
    const std::size_t limit = end;
    end = begin;
    for (std::size_t i = begin; i < limit;) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            if (!ascii_white(c)) end = i;
            continue;
        }
        const CodePoint cp = quarn_json::utf8::decode_at(s, i);
        i += cp.length;
        if (!white_at(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
    return trim_white_space(s).empty();
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        const CodePoint cp = quarn_json::utf8::decode_at(s, i);
        i += cp.valid ? cp.length : 1;
    }
    return n;
}

std::string_view scalar_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        const CodePoint cp = quarn_json::utf8::decode_at(s, i);
        i += cp.valid ? cp.length : 1;
    }
    return s.substr(0, i);
}

std::string to_lower(std::string_view s) {
    return map_case(s, Case::Lower);
}

namespace {

bool shown_as_itself(char32_t c) {
    if (c == U' ') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return false;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

} // namespace

std::string quoted_literal(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint cp = quarn_json::utf8::decode_at(s, i);
        if (!cp.valid) {
            out.append(s.substr(i, cp.length));
            i += cp.length;
            continue;
        }
        const std::string_view bytes = s.substr(i, cp.length);
        i += cp.length;
        switch (cp.value) {
        case U'"':
            out += "\\\"";
            continue;
        case U'\\':
            out += "\\\\";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (shown_as_itself(cp.value)) {
            out.append(bytes);
            continue;
        }
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const auto digit = (static_cast<std::uint32_t>(cp.value) >> shift) & 0xF;
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            out.push_back(quarn_json::ascii::kLowerHexDigits[digit]);
        }
        out.push_back('}');
    }
    out.push_back('"');
    return out;
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    const CodePoint cp = quarn_json::utf8::decode_at(s, 0);
    if (!cp.valid) return std::string(s);
    std::string out = map_case(s.substr(0, cp.length), Case::Upper);
    out.append(s.substr(cp.length));
    return out;
}

} // namespace quarn_contract::unicode
