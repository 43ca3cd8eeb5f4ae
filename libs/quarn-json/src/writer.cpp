#include "quarn_json/writer.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/number.hpp"

#include "plain_run.hpp"
#include "put.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn_json {

namespace {

using detail::put;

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

// The longest text of a number in either style (kNumberTextBound; an integer of at most 20 digits
// with its sign).
constexpr std::size_t kNumberBound = kNumberTextBound;

// Room past a value's measured text: a line's indentation is put as sixteen spaces at once.
constexpr std::size_t kSlack = 16;

// At least the length of the string's text: each stop of the plain-run scan is at most one byte
// written as six ("\u001f").
std::size_t string_bound(std::string_view s) {
    std::size_t n = s.size() + 2;
    for (std::size_t i = detail::plain_run_end(s, 0, false); i < s.size();
         i = detail::plain_run_end(s, i + 1, false))
        n += 5;
    return n;
}

std::size_t text_bound(const Value& v, const WriteOptions& opt, unsigned depth);

// A line break and indentation at `depth`, or nothing for compact text.
std::size_t line_bound(const WriteOptions& opt, unsigned depth) {
    return opt.indent ? 1 + static_cast<std::size_t>(opt.indent) * depth : 0;
}

std::size_t object_bound(const Object& o, const WriteOptions& opt, unsigned depth) {
    const std::size_t line = line_bound(opt, depth + 1);
    std::size_t n = 2 + line;
    for (const auto& kv : o)
        n += line + 3 + string_bound(kv.key()) + text_bound(kv.value(), opt, depth + 1);
    return n;
}

// At least the length of v's text at `depth`: exact but for numbers, counted at their longest,
// and escapes.
std::size_t text_bound(const Value& v, const WriteOptions& opt, unsigned depth) {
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
    case boost::json::kind::object:
        return object_bound(v.get_object(), opt, depth);
    case boost::json::kind::array: {
        const std::size_t line = line_bound(opt, depth + 1);
        std::size_t n = 2 + line;
        for (const auto& e : v.get_array())
            n += line + 1 + text_bound(e, opt, depth + 1);
        return n;
    }
    }
    return 0;
}

// The writing itself puts each text at `p`, in room that text_bound measured (and kSlack more),
// and returns its end.

char* put_line(char* p, unsigned indent, unsigned depth) {
    *p++ = '\n';
    const std::size_t spaces = static_cast<std::size_t>(indent) * depth;
    // Past the spaces the room is the slack or text yet to be put.
    std::memset(p, ' ', spaces <= kSlack ? kSlack : spaces);
    return p + spaces;
}

char* put_string(char* p, std::string_view s) {
    const std::size_t n = s.size();
    *p++ = '"';
    for (std::size_t run = 0;;) {
        // The plain bytes are put as they are scanned.
        const std::size_t i = detail::plain_run_end(s, run, false, p);
        p += i - run;
        if (i >= n) break;
        run = i + 1;
        const auto c = static_cast<unsigned char>(s[i]);
        if (!kEscape[c]) {
            *p++ = static_cast<char>(c); // the scan may stop early on some machines
            continue;
        }
        *p++ = '\\';
        switch (c) {
        case '"':
        case '\\':
            *p++ = static_cast<char>(c);
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\t':
            *p++ = 't';
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\f':
            *p++ = 'f';
            break;
        case '\r':
            *p++ = 'r';
            break;
        default:
            p = put(p, "u00");
            *p++ = ascii::kLowerHexDigits[c >> 4];
            *p++ = ascii::kLowerHexDigits[c & 15];
        }
    }
    *p++ = '"';
    return p;
}

char* put_number(char* p, const Value& v, NumberStyle style) {
    if (style == NumberStyle::Json) {
        if (v.is_uint64()) return std::to_chars(p, p + kNumberBound, v.get_uint64()).ptr;
        if (v.is_int64()) return std::to_chars(p, p + kNumberBound, v.get_int64()).ptr;
        const double d = v.get_double();
        if (!std::isfinite(d)) return put(p, "null");
        return write_double_text(p, d);
    }
    // The renderer holds every number as a double; exact integers up to 2^53 print as themselves.
    // The bounds are compared as integers: below -2^53 the conversion to double rounds towards
    // the bound and would let an inexact integer through.
    if (v.is_uint64() && v.get_uint64() <= kTwo53Int)
        return std::to_chars(p, p + kNumberBound, v.get_uint64()).ptr;
    if (v.is_int64() && v.get_int64() >= -static_cast<std::int64_t>(kTwo53Int) &&
        v.get_int64() <= static_cast<std::int64_t>(kTwo53Int))
        return std::to_chars(p, p + kNumberBound, v.get_int64()).ptr;
    const double d = *number_as_double(v);
    if (!std::isfinite(d)) return put(p, "null");
    return write_js_number(p, d);
}

char* put_value(char* p, const Value& v, const WriteOptions& opt, unsigned depth);

char* put_object(char* p, const Object& o, const WriteOptions& opt, unsigned depth) {
    if (o.empty()) return put(p, "{}");
    *p++ = '{';
    bool first = true;
    for (const auto& kv : o) {
        if (!first) *p++ = ',';
        first = false;
        if (opt.indent) p = put_line(p, opt.indent, depth + 1);
        p = put_string(p, kv.key());
        if (opt.indent)
            p = put(p, ": ");
        else
            *p++ = ':';
        p = put_value(p, kv.value(), opt, depth + 1);
    }
    if (opt.indent) p = put_line(p, opt.indent, depth);
    *p++ = '}';
    return p;
}

char* put_value(char* p, const Value& v, const WriteOptions& opt, unsigned depth) {
    switch (v.kind()) {
    case boost::json::kind::null:
        return put(p, "null");
    case boost::json::kind::bool_:
        return put(p, v.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return put_number(p, v, opt.numbers);
    case boost::json::kind::string:
        return put_string(p, v.get_string());
    case boost::json::kind::object:
        return put_object(p, v.get_object(), opt, depth);
    case boost::json::kind::array: {
        const auto& a = v.get_array();
        if (a.empty()) return put(p, "[]");
        *p++ = '[';
        bool first = true;
        for (const auto& e : a) {
            if (!first) *p++ = ',';
            first = false;
            if (opt.indent) p = put_line(p, opt.indent, depth + 1);
            p = put_value(p, e, opt, depth + 1);
        }
        if (opt.indent) p = put_line(p, opt.indent, depth);
        *p++ = ']';
        return p;
    }
    }
    return p;
}

// Appends a text of at most `bound` bytes that `write` puts at the pointer it is given. A large
// text grown step by step would be copied, and its fresh pages touched, several times over: its
// room is taken once.
template <class Write> void append_within(std::string& out, std::size_t bound, Write write) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + bound + kSlack, [&](char* p, std::size_t) {
        const auto size = static_cast<std::size_t>(write(p + at) - p);
        // A text longer than its measure may have written over memory that is not its own.
        if (size > at + bound) {
            std::fputs("quarn_json: a written text outgrew its measured room\n", stderr);
            std::abort();
        }
        return size;
    });
}

} // namespace

void append_string(std::string& out, std::string_view s) {
    append_within(out, string_bound(s), [&](char* p) { return put_string(p, s); });
}

void append_number(std::string& out, const Value& v, NumberStyle style) {
    char buf[kNumberBound];
    out.append(buf, static_cast<std::size_t>(put_number(buf, v, style) - buf));
}

void append_object(std::string& out, const Object& o, WriteOptions opt, unsigned depth) {
    append_within(out, object_bound(o, opt, depth),
                  [&](char* p) { return put_object(p, o, opt, depth); });
}

void append_value(std::string& out, const Value& v, WriteOptions opt, unsigned depth) {
    append_within(out, text_bound(v, opt, depth),
                  [&](char* p) { return put_value(p, v, opt, depth); });
}

std::string to_string(const Value& v, WriteOptions options) {
    std::string out;
    append_value(out, v, options, 0);
    return out;
}

std::string to_string_pretty(const Value& v) {
    return to_string(v, WriteOptions{2, NumberStyle::Json});
}

} // namespace quarn_json
