#include "quarn_contract/jsstr/parse.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/ascii.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_contract::jsstr {

namespace {

__extension__ using u128 = unsigned __int128; // a GCC extension, hence __extension__

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using quarn_json::ascii::is_digit;

int bit_width(u128 v) {
    const auto high = static_cast<std::uint64_t>(v >> 64);
    if (high != 0) return 128 - __builtin_clzll(high);
    const auto low = static_cast<std::uint64_t>(v);
    return low == 0 ? 0 : 64 - __builtin_clzll(low);
}

// Round-to-nearest-even conversion done by hand rather than trusting the compiler runtime's
// 128-bit conversion to honour the tie rule.
double u128_to_double(u128 v) {
    const int width = bit_width(v);
    if (width <= 53) return static_cast<double>(static_cast<std::uint64_t>(v));
    int shift = width - 53;
    auto mantissa = static_cast<std::uint64_t>(v >> shift);
    const u128 rest = v & ((u128{1} << shift) - 1);
    const u128 half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (mantissa & 1) != 0)) {
        if (++mantissa == (std::uint64_t{1} << 53)) {
            mantissa >>= 1;
            ++shift;
        }
    }
    return std::ldexp(static_cast<double>(mantissa), shift);
}

// Digits after "0x", "0o" or "0b". Once the accumulator holds more than 120 bits, later digits
// cannot move the rounding position (bit 67 or higher): they only scale the value, and any
// non-zero one is folded into bit 0 so that a tie below them still rounds up.
double parse_prefixed(std::string_view digits, int bits_per_digit) {
    if (digits.empty()) return kNaN;
    const int radix = 1 << bits_per_digit;
    constexpr u128 kLimit = u128{1} << 120;
    constexpr int kMaxExponent = 4096; // far past overflow; keeps the count bounded
    u128 acc = 0;
    int exponent = 0;
    for (const char c : digits) {
        const int d = quarn_json::ascii::hex_value(c);
        if (d < 0 || d >= radix) return kNaN;
        if (acc < kLimit) {
            acc = (acc << bits_per_digit) | static_cast<unsigned>(d);
        } else {
            if (exponent < kMaxExponent) exponent += bits_per_digit;
            if (d != 0) acc |= 1;
        }
    }
    return std::ldexp(u128_to_double(acc), exponent);
}

// digits [ "." digits ] [ ("e"|"E") [sign] digits ], at least one mantissa digit. Checked here
// because from_chars also takes "inf", "nan" and hexadecimal floats, and stops quietly at a
// dangling exponent.
bool is_decimal_literal(std::string_view s) {
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

// Whether a valid, unsigned decimal literal whose value is out of the double range lies above it
// (rather than below). Out-of-range values are either >= 1.7e308 or < 2.5e-324, so the decimal
// exponent of the leading non-zero digit settles it.
bool literal_is_large(std::string_view s) {
    long long lead = 0; // n in value = 0.d1d2... * 10^n
    bool seen_nonzero = false;
    bool after_point = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            after_point = true;
        } else if (!seen_nonzero) {
            if (s[i] != '0') {
                seen_nonzero = true;
                if (!after_point) lead = 1;
            } else if (after_point) {
                --lead;
            }
        } else if (!after_point) {
            ++lead;
        }
    }
    if (!seen_nonzero) return false;
    if (i < s.size()) {
        ++i;
        bool negative = false;
        if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
        long long exponent = 0;
        for (; i < s.size(); ++i) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
        }
        lead += negative ? -exponent : exponent;
    }
    return lead > 0;
}

double parse_decimal(std::string_view s) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) return literal_is_large(s) ? kInf : 0.0;
    return v;
}

} // namespace

double js_number_from_str(std::string_view text) {
    std::string_view s = js_trim(text);
    if (s.empty()) return 0.0;
    if (s.size() >= 2 && s[0] == '0') {
        switch (s[1]) {
        case 'x':
        case 'X':
            return parse_prefixed(s.substr(2), 4);
        case 'o':
        case 'O':
            return parse_prefixed(s.substr(2), 3);
        case 'b':
        case 'B':
            return parse_prefixed(s.substr(2), 1);
        default:
            break;
        }
    }
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    double v;
    if (s == "Infinity") {
        v = kInf;
    } else if (is_decimal_literal(s)) {
        v = parse_decimal(s);
    } else {
        return kNaN;
    }
    // The sign is applied last so that "-0" reads as negative zero.
    return negative ? -v : v;
}

double js_number_from_value(const quarn_json::Value& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        return 0.0;
    case boost::json::kind::bool_:
        return v.get_bool() ? 1.0 : 0.0;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return *quarn_json::number_as_double(v);
    case boost::json::kind::string:
        return js_number_from_str(v.get_string());
    case boost::json::kind::array:
        return js_number_from_str(js_string(v));
    case boost::json::kind::object:
        break;
    }
    return kNaN;
}

} // namespace quarn_contract::jsstr
