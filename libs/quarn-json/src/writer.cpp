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
#include <limits>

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

// The length of a value's text is measured before it is put. Counting what strings escape means
// reading every byte of every key and string, which costs as much as writing them does (most of
// a document's keys and strings live in blocks of their own); so the first measure leaves the
// escapes out, and they are put into a margin. A text whose escapes need more is measured again,
// with them (each stop of the plain-run scan is at most one byte written as six, "\u001f"), and
// put again.
struct Measure {
    const WriteOptions& opt;
    bool escapes;

    std::size_t string(std::string_view s) const {
        std::size_t n = s.size() + 2;
        if (!escapes) return n;
        for (std::size_t i = detail::plain_run_end(s, 0, false); i < s.size();
             i = detail::plain_run_end(s, i + 1, false))
            n += 5;
        return n;
    }

    // A line break and indentation at `depth`, or nothing for compact text.
    std::size_t line(unsigned depth) const {
        return opt.indent ? 1 + static_cast<std::size_t>(opt.indent) * depth : 0;
    }

    std::size_t object(const Object& o, unsigned depth) const {
        const std::size_t each = line(depth + 1);
        std::size_t n = 2 + each;
        for (const auto& kv : o)
            n += each + 3 + string(kv.key()) + value(kv.value(), depth + 1);
        return n;
    }

    // At least the length of v's text at `depth`: exact but for numbers, counted at their
    // longest, and escapes.
    std::size_t value(const Value& v, unsigned depth) const {
        switch (v.kind()) {
        case boost::json::kind::null:
        case boost::json::kind::bool_:
            return 5;
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return kNumberBound;
        case boost::json::kind::string:
            return string(v.get_string());
        case boost::json::kind::object:
            return object(v.get_object(), depth);
        case boost::json::kind::array: {
            const std::size_t each = line(depth + 1);
            std::size_t n = 2 + each;
            for (const auto& e : v.get_array())
                n += each + 1 + value(e, depth + 1);
            return n;
        }
        }
        return 0;
    }
};

char* put_line(char* p, unsigned indent, unsigned depth) {
    *p++ = '\n';
    const std::size_t spaces = static_cast<std::size_t>(indent) * depth;
    // Past the spaces the room is the slack or text yet to be put.
    std::memset(p, ' ', spaces <= kSlack ? kSlack : spaces);
    return p + spaces;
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

// Puts texts at a pointer, in room that a Measure found, and returns their end; nullptr when the
// escapes need more than `margin` bytes beyond that room (nothing past the room is written).
struct Put {
    const WriteOptions& opt;
    std::size_t margin;

    char* string(char* p, std::string_view s) {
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
            // At most five bytes more than the byte itself.
            if (margin < 5) return nullptr;
            const char* const before = p;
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
            margin -= static_cast<std::size_t>(p - before) - 1;
        }
        *p++ = '"';
        return p;
    }

    char* object(char* p, const Object& o, unsigned depth) {
        if (o.empty()) return put(p, "{}");
        *p++ = '{';
        bool first = true;
        for (const auto& kv : o) {
            if (!first) *p++ = ',';
            first = false;
            if (opt.indent) p = put_line(p, opt.indent, depth + 1);
            if (!(p = string(p, kv.key()))) return nullptr;
            if (opt.indent)
                p = put(p, ": ");
            else
                *p++ = ':';
            if (!(p = value(p, kv.value(), depth + 1))) return nullptr;
        }
        if (opt.indent) p = put_line(p, opt.indent, depth);
        *p++ = '}';
        return p;
    }

    char* value(char* p, const Value& v, unsigned depth) {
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
            return string(p, v.get_string());
        case boost::json::kind::object:
            return object(p, v.get_object(), depth);
        case boost::json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) return put(p, "[]");
            *p++ = '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) *p++ = ',';
                first = false;
                if (opt.indent) p = put_line(p, opt.indent, depth + 1);
                if (!(p = value(p, e, depth + 1))) return nullptr;
            }
            if (opt.indent) p = put_line(p, opt.indent, depth);
            *p++ = ']';
            return p;
        }
        }
        return p;
    }
};

// Appends a text that `put(Put&, char*)` puts, measured by `measure(const Measure&)`. A large
// text grown step by step would be copied, and its fresh pages touched, several times over: its
// room is taken once (twice for a text whose escapes outgrow the margin).
template <class MeasureText, class PutText>
void append_measured(std::string& out, const WriteOptions& opt, MeasureText measure,
                     PutText put_text) {
    const std::size_t at = out.size();
    // Puts the text in room for `bound` bytes and `margin` more; false when it did not fit.
    auto attempt = [&](std::size_t bound, std::size_t margin, bool escapes_measured) {
        bool fits = true;
        out.resize_and_overwrite(at + bound + margin + kSlack, [&](char* p, std::size_t) {
            // With the escapes measured they all fit.
            Put writer{opt, escapes_measured ? std::numeric_limits<std::size_t>::max() : margin};
            const char* const end = put_text(writer, p + at);
            if (!end) {
                fits = false;
                return at;
            }
            const auto size = static_cast<std::size_t>(end - p);
            // A text longer than its measure may have written over memory that is not its own.
            if (size > at + bound + margin) {
                std::fputs("quarn_json: a written text outgrew its measured room\n", stderr);
                std::abort();
            }
            return size;
        });
        return fits;
    };
    const std::size_t rough = measure(Measure{opt, false});
    if (!attempt(rough, rough / 16 + 64, false)) attempt(measure(Measure{opt, true}), 0, true);
}

} // namespace

void append_string(std::string& out, std::string_view s) {
    const WriteOptions opt;
    append_measured(
        out, opt, [&](const Measure& m) { return m.string(s); },
        [&](Put& put, char* p) { return put.string(p, s); });
}

void append_number(std::string& out, const Value& v, NumberStyle style) {
    char buf[kNumberBound];
    out.append(buf, static_cast<std::size_t>(put_number(buf, v, style) - buf));
}

void append_object(std::string& out, const Object& o, WriteOptions opt, unsigned depth) {
    append_measured(
        out, opt, [&](const Measure& m) { return m.object(o, depth); },
        [&](Put& put, char* p) { return put.object(p, o, depth); });
}

void append_value(std::string& out, const Value& v, WriteOptions opt, unsigned depth) {
    append_measured(
        out, opt, [&](const Measure& m) { return m.value(v, depth); },
        [&](Put& put, char* p) { return put.value(p, v, depth); });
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
