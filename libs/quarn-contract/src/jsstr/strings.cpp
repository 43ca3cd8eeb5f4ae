#include "quarn_contract/jsstr/strings.hpp"

#include "utf8.hpp"

namespace quarn_contract::jsstr {

using detail::CodePoint;
using detail::decode_at;

namespace {

// Bytes of the whitespace code point that ends s, 0 when s does not end in one. Every
// whitespace character above ASCII is a two- or three-byte sequence whose first byte cannot be a
// continuation byte, so matching from the end agrees with decoding from the front.
std::size_t trailing_whitespace_bytes(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const auto last = static_cast<unsigned char>(s[n - 1]);
    if (last < 0x80) return is_js_whitespace(last) ? 1 : 0;
    if (n >= 2 && static_cast<unsigned char>(s[n - 2]) == 0xC2 && last == 0xA0) return 2;
    if (n >= 3) {
        const CodePoint cp = decode_at(s, n - 3);
        if (cp.valid && cp.length == 3 && is_js_whitespace(cp.value)) return 3;
    }
    return 0;
}

} // namespace

std::size_t utf16_len(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++units;
            ++i;
            continue;
        }
        const CodePoint cp = decode_at(s, i);
        units += detail::utf16_units(cp);
        i += cp.length;
    }
    return units;
}

std::string_view utf16_prefix(std::string_view s, std::size_t n) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const CodePoint cp = decode_at(s, i);
        units += detail::utf16_units(cp);
        if (units > n) break;
        i += cp.length;
    }
    return s.substr(0, i);
}

std::string utf16_suffix_lossy(std::string_view s, std::size_t n) {
    const std::size_t total = utf16_len(s);
    const std::size_t skip = total > n ? total - n : 0;
    std::string out;
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size() && units < skip) {
        const CodePoint cp = decode_at(s, i);
        units += detail::utf16_units(cp);
        i += cp.length;
    }
    // Overshooting the cut means it fell between the two halves of a pair: the low half is kept
    // on its own and cannot be decoded.
    if (units > skip) out.append(detail::kReplacementUtf8);
    detail::append_lossy(out, s, i);
    return out;
}

std::string_view js_trim_end(std::string_view s) {
    while (const std::size_t k = trailing_whitespace_bytes(s))
        s.remove_suffix(k);
    return s;
}

std::string_view js_trim(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const CodePoint cp = decode_at(s, i);
        if (!cp.valid || !is_js_whitespace(cp.value)) break;
        i += cp.length;
    }
    return js_trim_end(s.substr(i));
}

std::string collapse_spaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0; // start of the pending non-whitespace stretch
    bool in_space = false;
    for (std::size_t i = 0; i < s.size();) {
        const CodePoint cp = decode_at(s, i);
        const bool space = cp.valid && is_js_whitespace(cp.value);
        if (space && !in_space) {
            out.append(s.substr(run, i - run));
            out.push_back(' ');
        }
        i += cp.length;
        if (space) run = i;
        in_space = space;
    }
    out.append(s.substr(run));
    return out;
}

} // namespace quarn_contract::jsstr
