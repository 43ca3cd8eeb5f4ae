#include "quarn_json/number.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quarn_json {

namespace {

constexpr double kTwo53 = 9007199254740992.0;

// Exact integer text for integral doubles with |v| <= 2^53, which print the same in every
// number form the system uses.
bool append_small_integral(std::string& out, double v) {
    if (!(std::fabs(v) <= kTwo53) || v != std::trunc(v)) return false;
    if (v == 0) {
        out.push_back('0');
        return true;
    }
    append_i64(out, static_cast<std::int64_t>(v));
    return true;
}

void append_zeros(std::string& out, int count) {
    if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

void append_exponent(std::string& out, int e, bool plus_sign) {
    out.push_back('e');
    if (e < 0) {
        out.push_back('-');
        e = -e;
    } else if (plus_sign) {
        out.push_back('+');
    }
    append_u64(out, static_cast<std::uint64_t>(e));
}

// The digits of a finite, non-zero |v| without an exponent: "ddd000", "dd.ddd" or "0.000ddd".
void append_positional(std::string& out, const ShortestDigits& sd) {
    const int k = sd.length;
    const int n = sd.point;
    const std::string_view d = sd.view();
    if (n >= k) {
        out += d;
        append_zeros(out, n - k);
    } else if (n > 0) {
        out += d.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += d.substr(static_cast<std::size_t>(n));
    } else {
        out += "0.";
        append_zeros(out, -n);
        out += d;
    }
}

// "d.ddde-x", "de+x" (the sign of a positive exponent as asked).
void append_scientific(std::string& out, const ShortestDigits& sd, bool plus_sign) {
    const std::string_view d = sd.view();
    out.push_back(d[0]);
    if (sd.length > 1) {
        out.push_back('.');
        out += d.substr(1);
    }
    append_exponent(out, sd.point - 1, plus_sign);
}

// The writer's layout of a finite double: positional from 1e-5 up to 1e16, integral values with
// ".0", exponent form outside.
void append_writer_layout(std::string& out, double v, bool plus_sign) {
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    const ShortestDigits sd = shortest_digits(v);
    if (v < 0) out.push_back('-');
    if (-5 < sd.point && sd.point <= 16) {
        append_positional(out, sd);
        if (sd.point >= sd.length) out += ".0";
    } else {
        append_scientific(out, sd, plus_sign);
    }
}

} // namespace

ShortestDigits shortest_digits(double v) {
    ShortestDigits sd;
    char buf[64];
    // to_chars' shortest scientific form is the shortest round-trip digit string, closest to the
    // value among equally short ones: exactly the digit choice Number#toString makes.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    assert(res.ec == std::errc());
    const char* p = buf;
    const char* end = res.ptr;
    int k = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') continue;
        sd.digits[k++] = *p;
    }
    // drop trailing zeros (only "0" itself can have them, and callers exclude zero)
    while (k > 1 && sd.digits[k - 1] == '0')
        --k;
    int exp10 = 0;
    if (p < end && *p == 'e') {
        ++p;
        bool neg = false;
        if (*p == '+' || *p == '-') neg = (*p++ == '-');
        std::from_chars(p, end, exp10);
        if (neg) exp10 = -exp10;
    }
    sd.length = k;
    sd.point = exp10 + 1;
    return sd;
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_js_number(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    if (append_small_integral(out, v)) return;
    const ShortestDigits sd = shortest_digits(v);
    if (v < 0) out.push_back('-');
    if (-6 < sd.point && sd.point <= 21)
        append_positional(out, sd);
    else
        append_scientific(out, sd, true);
}

std::string js_number_to_string(double v) {
    std::string out;
    append_js_number(out, v);
    return out;
}

Value json_number(double v) {
    if (!std::isfinite(v)) return Value(nullptr);
    if (v != std::trunc(v)) return Value(v);
    if (std::fabs(v) <= kTwo53) {
        if (v < 0) return Value(static_cast<std::int64_t>(v));
        return Value(static_cast<std::uint64_t>(v)); // also maps -0 to 0
    }
    // Beyond 2^53 the renderer's text pads the shortest digits with zeros; the integer written is
    // that text, when it fits 64 bits.
    const std::string s = js_number_to_string(v);
    const char* b = s.data();
    const char* e = b + s.size();
    std::int64_t i = 0;
    auto r = std::from_chars(b, e, i);
    if (r.ec == std::errc() && r.ptr == e) {
        return i < 0 ? Value(i) : Value(static_cast<std::uint64_t>(i));
    }
    std::uint64_t u = 0;
    r = std::from_chars(b, e, u);
    if (r.ec == std::errc() && r.ptr == e) return Value(u);
    return Value(v);
}

std::string json_number_text(double v) {
    if (!std::isfinite(v)) return "null";
    return js_number_to_string(v);
}

void append_double_text(std::string& out, double v) {
    assert(std::isfinite(v));
    append_writer_layout(out, v, true);
}

std::string message_double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string out;
    append_writer_layout(out, v, false);
    return out;
}

std::string plain_decimal_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    std::string out;
    if (v < 0) out.push_back('-');
    append_positional(out, shortest_digits(v));
    return out;
}

std::string double_text(double v) {
    std::string out;
    append_double_text(out, v);
    return out;
}

} // namespace quarn_json
