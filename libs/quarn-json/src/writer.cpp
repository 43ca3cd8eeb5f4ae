#include "quarn_json/writer.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/number.hpp"

#include "plain_run.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace quarn_json {

namespace {

// 0: copy as is; 1: escape. Covers control characters, '"' and '\\'.
constexpr auto kEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

constexpr std::uint64_t kTwo53Int = std::uint64_t{1} << 53;

void newline(std::string& out, unsigned indent, unsigned depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

} // namespace

void append_string(std::string& out, std::string_view s) {
    const std::size_t n = s.size();
    const std::size_t plain = detail::plain_run_end(s, 0, false);
    if (plain >= n) {
        // Nothing to escape (most keys and texts): the marks and the text in one step.
        const std::size_t at = out.size();
        out.resize_and_overwrite(at + n + 2, [&](char* p, std::size_t) {
            p[at] = '"';
            std::memcpy(p + at + 1, s.data(), n);
            p[at + n + 1] = '"';
            return at + n + 2;
        });
        return;
    }
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = plain; i < n; ++i) {
        i = detail::plain_run_end(s, i, false);
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (!kEscape[c]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            ascii::append_hex(out, c);
        }
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

void append_number(std::string& out, const Value& v, NumberStyle style) {
    if (style == NumberStyle::Json) {
        if (v.is_uint64()) return append_u64(out, v.get_uint64());
        if (v.is_int64()) return append_i64(out, v.get_int64());
        const double d = v.get_double();
        if (!std::isfinite(d)) {
            out += "null";
            return;
        }
        return append_double_text(out, d);
    }
    // The renderer holds every number as a double; exact integers up to 2^53 print as themselves.
    // The bounds are compared as integers: below -2^53 the conversion to double rounds towards
    // the bound and would let an inexact integer through.
    if (v.is_uint64() && v.get_uint64() <= kTwo53Int) return append_u64(out, v.get_uint64());
    if (v.is_int64() && v.get_int64() >= -static_cast<std::int64_t>(kTwo53Int) &&
        v.get_int64() <= static_cast<std::int64_t>(kTwo53Int))
        return append_i64(out, v.get_int64());
    const double d = *number_as_double(v);
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    append_js_number(out, d);
}

void append_object(std::string& out, const Object& o, WriteOptions opt, unsigned depth) {
    if (o.empty()) {
        out += "{}";
        return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (opt.indent) newline(out, opt.indent, depth + 1);
        append_string(out, kv.key());
        if (opt.indent)
            out += ": ";
        else
            out.push_back(':');
        append_value(out, kv.value(), opt, depth + 1);
    }
    if (opt.indent) newline(out, opt.indent, depth);
    out.push_back('}');
}

void append_value(std::string& out, const Value& v, WriteOptions opt, unsigned depth) {
    switch (v.kind()) {
    case boost::json::kind::null:
        out += "null";
        return;
    case boost::json::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        append_number(out, v, opt.numbers);
        return;
    case boost::json::kind::string:
        append_string(out, v.get_string());
        return;
    case boost::json::kind::object:
        append_object(out, v.get_object(), opt, depth);
        return;
    case boost::json::kind::array: {
        const auto& a = v.get_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : a) {
            if (!first) out.push_back(',');
            first = false;
            if (opt.indent) newline(out, opt.indent, depth + 1);
            append_value(out, e, opt, depth + 1);
        }
        if (opt.indent) newline(out, opt.indent, depth);
        out.push_back(']');
        return;
    }
    }
}

namespace {

// The longest text of a number in either style ("-1.2345678901234567e-308", a 20-digit integer
// with its sign, "-Infinity").
constexpr std::size_t kNumberBound = 26;

std::size_t string_bound(std::string_view s) {
    std::size_t escapes = 0;
    for (const char c : s)
        escapes += kEscape[static_cast<unsigned char>(c)];
    return s.size() + 2 + escapes * 5;
}

// At least the length of v's text at `depth`: exact but for numbers, counted at their longest.
std::size_t text_bound(const Value& v, const WriteOptions& opt, unsigned depth) {
    const std::size_t line =
        opt.indent ? 1 + static_cast<std::size_t>(opt.indent) * (depth + 1) : 0;
    switch (v.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_:
        return 5;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return kNumberBound;
    case boost::json::kind::string:
        return string_bound(v.get_string());
    case boost::json::kind::object: {
        std::size_t n = 2 + line;
        for (const auto& kv : v.get_object())
            n += line + 3 + string_bound(kv.key()) + text_bound(kv.value(), opt, depth + 1);
        return n;
    }
    case boost::json::kind::array: {
        std::size_t n = 2 + line;
        for (const auto& e : v.get_array())
            n += line + 1 + text_bound(e, opt, depth + 1);
        return n;
    }
    }
    return 0;
}

} // namespace

std::string to_string(const Value& v, WriteOptions options) {
    // A large text grown step by step would be copied, and its fresh pages touched, several times
    // over: its room is measured first.
    std::string out;
    if (v.is_object() || v.is_array()) out.reserve(text_bound(v, options, 0));
    append_value(out, v, options, 0);
    return out;
}

std::string to_string_pretty(const Value& v) {
    return to_string(v, WriteOptions{2, NumberStyle::Json});
}

} // namespace quarn_json
