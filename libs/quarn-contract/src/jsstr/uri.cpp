#include "quarn_contract/jsstr/uri.hpp"

#include "quarn_json/ascii.hpp"

namespace quarn_contract::jsstr {

namespace {

constexpr bool is_unreserved(unsigned char c) {
    if (quarn_json::ascii::is_alnum(static_cast<char>(c))) return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
        return true;
    default:
        return false;
    }
}

} // namespace

// Byte-wise escaping equals encodeURIComponent on the UTF-16 text because valid UTF-8 holds no
// lone surrogates (the one case where the renderer's function throws).
std::string encode_uri_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            quarn_json::ascii::append_hex(out, c, quarn_json::ascii::HexCase::Upper);
        }
    }
    return out;
}

} // namespace quarn_contract::jsstr
