#include "quarn_contract/file_names.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/utf8.hpp"

namespace quarn_contract::file_names {

bool is_reserved(char32_t c) {
    if (unicode::is_hidden_control(c)) return true;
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

std::string replace_reserved(std::string_view s, char replacement) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = quarn_json::utf8::decode_at(s, i);
        const std::size_t step = cp.valid ? cp.length : 1;
        if (cp.valid && is_reserved(cp.value))
            out.push_back(replacement);
        else
            out.append(s.substr(i, step));
        i += step;
    }
    return out;
}

std::string_view trim_full_stops(std::string_view s) {
    while (!s.empty() && s.front() == '.')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    return s;
}

} // namespace quarn_contract::file_names
