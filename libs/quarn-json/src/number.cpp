#include "quarn_json/number.hpp"

#include "put.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quarn_json {

namespace {

using detail::put;

constexpr double kTwo53 = 9007199254740992.0;

char* put_zeros(char* out, int count) {
    if (count <= 0) return out;
    std::memset(out, '0', static_cast<std::size_t>(count));
    return out + count;
}

char* put_exponent(char* out, int e, bool plus_sign) {
    *out++ = 'e';
    if (e < 0) {
        *out++ = '-';
        e = -e;
    } else if (plus_sign) {
        *out++ = '+';
    }
    return std::to_chars(out, out + 4, e).ptr;
}

// The digits of a finite, non-zero |v| without an exponent: "ddd000", "dd.ddd" or "0.000ddd"
// (room for sd.length + |sd.point| + 2 bytes).
char* put_positional(char* out, const ShortestDigits& sd) {
    const int k = sd.length;
    const int n = sd.point;
    const std::string_view d = sd.view();
    if (n >= k) return put_zeros(put(out, d), n - k);
    if (n > 0) {
        out = put(out, d.substr(0, static_cast<std::size_t>(n)));
        *out++ = '.';
        return put(out, d.substr(static_cast<std::size_t>(n)));
    }
    out = put_zeros(put(out, "0."), -n);
    return put(out, d);
}

// "d.ddde-x", "de+x" (the sign of a positive exponent as asked).
char* put_scientific(char* out, const ShortestDigits& sd, bool plus_sign) {
    const std::string_view d = sd.view();
    *out++ = d[0];
    if (sd.length > 1) {
        *out++ = '.';
        out = put(out, d.substr(1));
    }
    return put_exponent(out, sd.point - 1, plus_sign);
}

// The writer's layout of a finite double: positional from 1e-5 up to 1e16, integral values with
// ".0", exponent form outside.
char* put_writer_layout(char* out, double v, bool plus_sign) {
    if (v == 0) return put(out, std::signbit(v) ? "-0.0" : "0.0");
    const ShortestDigits sd = shortest_digits(v);
    if (v < 0) *out++ = '-';
    if (-5 < sd.point && sd.point <= 16) {
        out = put_positional(out, sd);
        if (sd.point >= sd.length) out = put(out, ".0");
        return out;
    }
    return put_scientific(out, sd, plus_sign);
}

// A text of at most kNumberTextBound bytes, appended through a buffer: `write` puts it at the
// buffer and returns its end.
template <class Write> void append_via_buffer(std::string& out, Write write) {
    char buf[kNumberTextBound];
    out.append(buf, static_cast<std::size_t>(write(buf) - buf));
}

} // namespace

ShortestDigits shortest_digits(double v) {
    ShortestDigits sd;
    char buf[64];
    // to_chars' shortest scientific form is the shortest round-trip digit string, closest to the
    // value among equally short ones: exactly the digit choice Number#toString makes. It reads
    // "d.ddde+x" or "de-x".
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    assert(res.ec == std::errc());
    const char* const end = res.ptr;
    const char* e =
        static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
    if (e == nullptr) e = end;
    sd.digits[0] = buf[0];
    int k = 1;
    if (e - buf > 2) {
        const auto fraction = static_cast<std::size_t>(e - buf - 2);
        std::memcpy(sd.digits + 1, buf + 2, fraction);
        k += static_cast<int>(fraction);
    }
    // drop trailing zeros (only "0" itself can have them, and callers exclude zero)
    while (k > 1 && sd.digits[k - 1] == '0')
        --k;
    int exp10 = 0;
    if (e < end) {
        const char* p = e + 1;
        bool neg = false;
        if (p < end && (*p == '+' || *p == '-')) neg = (*p++ == '-');
        for (; p < end; ++p)
            exp10 = exp10 * 10 + (*p - '0');
        if (neg) exp10 = -exp10;
    }
    sd.length = k;
    sd.point = exp10 + 1;
    return sd;
}

void append_u64(std::string& out, std::uint64_t v) {
    append_via_buffer(out, [&](char* buf) { return std::to_chars(buf, buf + 24, v).ptr; });
}

void append_i64(std::string& out, std::int64_t v) {
    append_via_buffer(out, [&](char* buf) { return std::to_chars(buf, buf + 24, v).ptr; });
}

char* write_js_number(char* out, double v) {
    if (std::isnan(v)) return put(out, "NaN");
    if (std::isinf(v)) return put(out, v > 0 ? "Infinity" : "-Infinity");
    // Integral values up to 2^53 are exact integers and print as such.
    if (std::fabs(v) <= kTwo53 && v == std::trunc(v)) {
        if (v == 0) return put(out, "0");
        return std::to_chars(out, out + 24, static_cast<std::int64_t>(v)).ptr;
    }
    const ShortestDigits sd = shortest_digits(v);
    if (v < 0) *out++ = '-';
    if (-6 < sd.point && sd.point <= 21) return put_positional(out, sd);
    return put_scientific(out, sd, true);
}

void append_js_number(std::string& out, double v) {
    append_via_buffer(out, [&](char* buf) { return write_js_number(buf, v); });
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

char* write_double_text(char* out, double v) {
    assert(std::isfinite(v));
    return put_writer_layout(out, v, true);
}

void append_double_text(std::string& out, double v) {
    append_via_buffer(out, [&](char* buf) { return write_double_text(buf, v); });
}

std::string message_double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string out;
    append_via_buffer(out, [&](char* buf) { return put_writer_layout(buf, v, false); });
    return out;
}

std::string plain_decimal_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    // Without an exponent the text may run to hundreds of digits ("1e308", "5e-324"): its room
    // is the sign, the digits, the zeros and "0.".
    const ShortestDigits sd = shortest_digits(v);
    std::string out;
    out.resize_and_overwrite(static_cast<std::size_t>(3 + sd.length + std::abs(sd.point)),
                             [&](char* buf, std::size_t) {
                                 char* p = buf;
                                 if (v < 0) *p++ = '-';
                                 return static_cast<std::size_t>(put_positional(p, sd) - buf);
                             });
    return out;
}

std::string double_text(double v) {
    std::string out;
    append_double_text(out, v);
    return out;
}

} // namespace quarn_json
