#include "quarn_contract/unicode.hpp"

#include "quarn_json/utf8.hpp"

#include <unicode/uchar.h>

namespace quarn_contract::unicode {

namespace {

using quarn_json::utf8::CodePoint;

bool white_at(const CodePoint& cp) {
    return cp.valid && is_white_space(cp.value);
}

} // namespace

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const CodePoint cp = quarn_json::utf8::decode_at(s, begin);
        if (!white_at(cp)) break;
        begin += cp.length;
    }
    // Scan forward so that malformed bytes are stepped over exactly as from the front; the end
    // of the kept text is the end of its last character that is not white space.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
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

} // namespace quarn_contract::unicode
