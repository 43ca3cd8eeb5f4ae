#include "quarn_hardware/js.hpp"

#include "quarn_contract/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace quarn_hardware::js {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string to_fixed_1(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value >= 0 && value < 1e15) {
        // Exactly halfway between two tenths: four times the value is an odd whole number. Below
        // 1e15 that product is exact, and the arithmetic stays in integers.
        const double quarter = value * 4;
        if (quarter == std::floor(quarter) && std::fmod(quarter, 2.0) == 1.0) {
            const auto m = static_cast<std::uint64_t>(quarter);
            const std::uint64_t n = (10 * m + 4) / 4; // floor(10 * value + 1)
            return std::to_string(n / 10) + "." + std::to_string(n % 10);
        }
    }
    // glibc's printf rounds the exact binary value, ties to even.
    char buf[400];
    const int len = std::snprintf(buf, sizeof buf, "%.1f", value);
    return std::string(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
}

std::optional<double> parse_float_prefix(std::string_view text) {
    std::size_t end = 0;
    bool dot = false;
    bool digit = false;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (is_digit(c)) {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!digit) return std::nullopt;
    double out = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, out);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Too large when a whole part other than zeros overflowed; else too small for a double.
        const auto whole = text.substr(0, text.substr(0, end).find('.'));
        return whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
    }
    if (ec != std::errc()) return std::nullopt;
    return out;
}

std::optional<double> parse_int(std::string_view text) {
    // Trailing white space never changes the result, so trimming both ends is enough.
    std::string_view s = quarn_contract::unicode::trim_white_space(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n]))
        ++n;
    if (n == 0) return std::nullopt;
    double out = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
    if (ec == std::errc::result_out_of_range)
        out = HUGE_VAL;
    else if (ec != std::errc())
        return std::nullopt;
    (void)ptr;
    return negative ? -out : out;
}

} // namespace quarn_hardware::js
