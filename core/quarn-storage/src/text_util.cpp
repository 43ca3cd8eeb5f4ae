#include "text_util.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace quarn_storage::detail::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
    std::size_t length; // bytes of the sequence (complete) or of the maximal subpart (broken)
    bool complete;
    char32_t value; // the code point when complete
};

// Unicode's table of well-formed byte sequences (Table 3-7), read one byte at a time so that a
// broken sequence is cut at the first byte that cannot continue it.
Step step_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned c0 = b(0);
    if (c0 < 0x80) return {1, true, c0};
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        value = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        value = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        value = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return {1, false, 0};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false, 0};
        const unsigned c = b(k);
        if (c < lo || c > hi) return {k, false, 0};
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (c & 0x3F);
    }
    return {k, true, value};
}

} // namespace

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    std::size_t run = 0; // start of the pending well-formed run
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step st = step_at(bytes, i);
        if (!st.complete) {
            if (out.empty()) out.reserve(bytes.size() + 8);
            out.append(bytes.substr(run, i - run));
            out.append(kReplacement);
            run = i + st.length;
        }
        i += st.length;
    }
    if (run == 0) return std::string(bytes);
    out.append(bytes.substr(run));
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = step_at(bytes, i);
        if (!st.complete) return false;
        i += st.length;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Step st = step_at(s, begin);
        if (!st.complete || !is_unicode_white_space(st.value)) break;
        begin += st.length;
    }
    // Scan forward from `begin`, remembering where the last non-space code point ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        const Step st = step_at(s, i);
        i += st.length;
        if (!st.complete || !is_unicode_white_space(st.value)) end = i;
    }
    return s.substr(begin, end - begin);
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss hms{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

} // namespace quarn_storage::detail::text
