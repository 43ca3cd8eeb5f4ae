#include "utf8.hpp"

#include "quarn_storage/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quarn_storage::detail {
namespace {

struct Sequence {
    std::size_t length; // bytes taken: the whole sequence, or its maximal ill-formed subpart
    bool valid;
};

// The sequence starting at s[i] (i < s.size()).
Sequence sequence_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return {1, true};
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF; // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false};
        const std::uint8_t c = byte(i + k);
        const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return {k, false};
    }
    return {need + 1, true};
}

} // namespace

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence seq = sequence_at(bytes, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence seq = sequence_at(bytes, i);
        if (seq.valid) {
            out.append(bytes.substr(i, seq.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += seq.length;
    }
    return out;
}

} // namespace quarn_storage::detail

namespace quarn_storage::utf8 {

bool valid(std::string_view bytes) {
    return detail::valid_utf8(bytes);
}

std::string lossy(std::string_view bytes) {
    return detail::lossy_utf8(bytes);
}

} // namespace quarn_storage::utf8
