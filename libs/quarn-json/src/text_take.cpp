// The reader's one pass over a whole value (take_unique), which refuses repeated keys and gives
// up on anything unusual for take_members to decide, its scans as wide as the vector unit the
// processor has and the cap allows.
#include "quarn_json/ascii.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/vector_width.hpp"

#include "digits.hpp"
#include "escape.hpp"
#include "key_print.hpp"
#include "lanes.hpp"
#include "pending_values.hpp"
#include "plain_run.hpp"
#include "whitespace.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace quarn_json {

namespace {

using ascii::is_digit;
using detail::whitespace_end;

// Digits are read a word at a time on little-endian machines (detail::leading_digits).
constexpr bool kWordLooks = std::endian::native == std::endian::little;

// The byte that each escape of one letter after the reverse solidus stands for, as append_escape
// decodes it (0: not such an escape; a hexadecimal escape is left to append_escape).
constexpr auto kSingleEscapes = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

// The powers of ten that doubles hold exactly.
constexpr std::array<double, 23> kExactPowers = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double nearest to `digits` / 10^`exponent` (exponent at most 22), as from_chars reads it,
// where one division settles it; nullopt where the general reader must.
inline std::optional<double> short_decimal(std::uint64_t digits, std::size_t exponent) {
    if (digits <= (std::uint64_t{1} << 53)) {
        // Both are exact doubles, so the one rounding of the division is the nearest double.
        return static_cast<double>(digits) / kExactPowers[exponent];
    }
    if constexpr (std::numeric_limits<long double>::digits == 64 &&
                  std::endian::native == std::endian::little) {
        // The seventeen digits writers give most doubles: exact in x87's 64-bit significand, as
        // is the power, so the quotient is rounded once to 64 bits. Rounding that again to a
        // double agrees with rounding the exact quotient unless it lands exactly halfway
        // between two doubles (the low eleven of its bits 10000000000), which is left to the
        // general reader.
        const long double q =
            static_cast<long double>(digits) / static_cast<long double>(kExactPowers[exponent]);
        std::uint64_t significand = 0;
        std::memcpy(&significand, &q, sizeof significand);
        if ((significand & 0x7FF) == 0x400) return std::nullopt;
        return static_cast<double>(q);
    }
    return std::nullopt;
}

} // namespace

// take_unique's one pass over the text, its scans as wide as `Lanes`. Finished values and keys wait
// on the pending values until their container closes, which then takes them over at its final
// size without copying them; an object that keeps fewer members than it was given had a repeated
// key. Plain strings and plain integers are read here directly, anything else by the same
// functions as everywhere else. Every step but the rare string_rest is inlined into the pass's
// loop (`entry`, one for each unit).
template <class Lanes> struct TextIn::UniquePass {
    TextIn& in;
    detail::PendingValues& st;
    // The open containers are open[0, depth): a count of our own, so that opening one is a
    // store (the vector's push_back was left a call) and the vector only grows.
    std::vector<OpenContainer>& open;
    const std::size_t n;
    const char* const p;
    // Where reading stands. A member of a pass that lives on take_unique's stack, so that it
    // stays in a register across the calls into the value stack; in.pos_ follows it only around
    // the member functions that read from it.
    std::size_t i;
    std::size_t depth = 0;
    // open's elements and size, as locals: the vector itself is reread after every call.
    OpenContainer* open_at = open.data();
    std::size_t open_size = open.size();

    [[gnu::always_inline]] OpenContainer& top() { return open_at[depth - 1]; }

    [[gnu::always_inline]] void skip() { i = whitespace_end(Lanes{}, p, i, n); }

    // The rest of a string from `end` on, when its first plain run did not end it (`string`):
    // where the string ends (past its closing mark), or npos when it does not read (the
    // member-by-member reading then finds the fault and reports it). Text between escapes is
    // copied once, at the next escape or the closing mark, rather than at every non-ASCII
    // character; the string reads as parse_string reads it (the same decoder and escapes).
    // Static, with the string's place passed in: a member function would take the pass's address,
    // and the pass's place in the text would then live in memory across every call in the loop.
    [[gnu::noinline]] static std::size_t string_rest(TextIn& in, std::string_view& out,
                                                     std::size_t begin, std::size_t end) {
        const char* const p = in.text_.data();
        const std::size_t n = in.text_.size();
        std::string& decoded = in.scratch_;
        bool copied = false;
        std::size_t run = begin; // the start of the plain text not yet copied
        while (true) {
            if (end >= n) return std::string_view::npos;
            const auto c = static_cast<unsigned char>(p[end]);
            if (c == '"') {
                if (!copied) {
                    out = std::string_view(p + begin, end - begin);
                } else {
                    decoded.append(p + run, end - run);
                    out = decoded;
                }
                return end + 1;
            }
            if (c >= 0x80) {
                if (c >= 0xC2 && c <= 0xDF && end + 1 < n &&
                    utf8::is_continuation(static_cast<unsigned char>(p[end + 1]))) {
                    end += 2; // a two-byte sequence (Latin letters with accents, signs)
                } else {
                    const utf8::CodePoint cp = utf8::decode_at(in.text_, end);
                    if (!cp.valid) return std::string_view::npos;
                    end += cp.length;
                }
            } else if (c == '\\') {
                if (!copied) {
                    decoded.assign(p + begin, end - begin);
                    copied = true;
                } else {
                    decoded.append(p + run, end - run);
                }
                ++end;
                // An escape of one letter stands for one byte; any other goes to append_escape.
                if (const char byte =
                        end < n ? kSingleEscapes[static_cast<unsigned char>(p[end])] : 0) {
                    decoded.push_back(byte);
                    ++end;
                } else if (detail::append_escape(in.text_, end, decoded).message) {
                    return std::string_view::npos;
                }
                run = end;
                continue; // a stop may follow at once
            } else if (c < 0x20) {
                return std::string_view::npos;
            } else {
                ++end; // the word scan may stop early at a plain byte on some machines
            }
            end = detail::plain_run_end(in.text_, end, true);
        }
    }

    // The string whose opening quotation mark is at i, into `out`: without escapes a view of the
    // text (its UTF-8 checked on the way), else the decoded copy that string_rest makes.
    // Most strings are one plain run, which is all that is looked at here.
    [[gnu::always_inline]] bool string(std::string_view& out) {
        const std::size_t begin = i + 1;
        const std::size_t end = detail::reader_run_end(Lanes{}, in.text_, begin);
        if (end < n && p[end] == '"') {
            out = std::string_view(p + begin, end - begin);
            i = end + 1;
            return true;
        }
        const std::size_t next = string_rest(in, out, begin, end);
        if (next == std::string_view::npos) return false;
        i = next;
        return true;
    }

    // A key of plain bytes that ends within the sixteen bytes after its opening quotation mark at
    // i (most keys), read from one look which gives its fingerprint too; false, nothing read, for
    // any other.
    [[gnu::always_inline]] bool short_key() {
#if defined(__SSE2__)
        const std::size_t begin = i + 1;
        if (n - begin < 16) return false;
        const __m128i look = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + begin));
        const unsigned size =
            static_cast<unsigned>(std::countr_zero(detail::plain_run_stops(look, true) | 0x10000u));
        if (size == 16 || p[begin + size] != '"') return false;
        st.push_key(std::string_view(p + begin, size), detail::short_key_fingerprint(look, size));
        i = begin + size + 1;
        return true;
#else
        return false;
#endif
    }

    // A key and its colon, from the opening quotation mark to the member's value.
    [[gnu::always_inline]] bool read_key() {
        if (i >= n || p[i] != '"') return false;
        if (!short_key()) {
            std::string_view kv;
            if (!string(kv)) return false;
            // A decoded key is in the scratch text, which the next escape overwrites.
            st.push_key(kv, kv.data() != in.scratch_.data());
        }
        if (i < n && p[i] == ':') {
            ++i;
        } else {
            skip();
            if (i >= n || p[i] != ':') return false;
            ++i;
        }
        skip();
        return true;
    }

    [[gnu::always_inline]] bool literal(std::string_view word) {
        if (n - i < word.size() || std::memcmp(p + i, word.data(), word.size()) != 0) return false;
        i += word.size();
        return true;
    }

    // A number as parse_number reads it, when it is an integer that fits 64 bits or a double in
    // range; false (nothing consumed) for any other text, which parse_number then reads or
    // refuses.
    [[gnu::always_inline]] bool plain_number() {
        std::size_t j = i;
        const bool negative = p[j] == '-';
        if (negative) ++j;
        const std::size_t first = j;
        std::uint64_t magnitude = 0;
        // Nineteen digits never overflow 64 bits: up to eight at a look while they fit, then (near
        // the end of the text) one by one.
        while (kWordLooks && n - j >= 8) {
            const unsigned digits =
                std::min(detail::leading_digits(p + j), static_cast<unsigned>(19 - (j - first)));
            if (digits == 0) break;
            magnitude = magnitude * detail::kDigitScales[digits] +
                        detail::leading_digits_value(p + j, digits);
            j += digits;
            if (digits < 8) break;
        }
        while (j < n && j - first < 19 && is_digit(p[j])) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(p[j] - '0');
            ++j;
        }
        const std::size_t digits = j - first;
        if (digits == 0 || (digits > 1 && p[first] == '0')) return false;
        if (j < n && is_digit(p[j])) {
            // A twentieth digit, where the integer stays within 64 bits (a negative one never
            // does); longer integers are doubles.
            const auto last = static_cast<std::uint64_t>(p[j] - '0');
            if (negative || (j + 1 < n && is_digit(p[j + 1])) ||
                magnitude > (UINT64_MAX - last) / 10)
                return false;
            magnitude = magnitude * 10 + last;
            ++j;
        }
        if (j < n && (p[j] == '.' || p[j] == 'e' || p[j] == 'E')) {
            // The digits as one integer, `fraction_digits` of them after the point; it is the
            // number's whole value only while nineteen digits or fewer are read (more may wrap).
            std::uint64_t mantissa = magnitude;
            std::size_t fraction_digits = 0;
            if (p[j] == '.') {
                ++j;
                if (j >= n || !is_digit(p[j])) return false;
                const std::size_t fraction = j;
                while (kWordLooks && n - j >= 8) {
                    const unsigned digits = detail::leading_digits(p + j);
                    if (digits == 0) break;
                    mantissa = mantissa * detail::kDigitScales[digits] +
                               detail::leading_digits_value(p + j, digits);
                    j += digits;
                    if (digits < 8) break;
                }
                while (j < n && is_digit(p[j])) {
                    mantissa = mantissa * 10 + static_cast<std::uint64_t>(p[j] - '0');
                    ++j;
                }
                fraction_digits = j - fraction;
            }
            if (j < n && (p[j] == 'e' || p[j] == 'E')) {
                ++j;
                if (j < n && (p[j] == '+' || p[j] == '-')) ++j;
                if (j >= n || !is_digit(p[j])) return false;
                while (j < n && is_digit(p[j]))
                    ++j;
            } else if (digits + fraction_digits <= 19 && fraction_digits < kExactPowers.size()) {
                if (const std::optional<double> d = short_decimal(mantissa, fraction_digits)) {
                    st.push_double(negative ? -*d : *d);
                    i = j;
                    return true;
                }
            }
            // Out of range (either way) is parse_number's to decide.
            double d = 0;
            const auto r = std::from_chars(p + i, p + j, d);
            if (r.ec != std::errc() || r.ptr != p + j || !std::isfinite(d)) return false;
            st.push_double(d);
            i = j;
            return true;
        }
        if (!negative) {
            st.push_uint64(magnitude);
        } else {
            // "-0" is a double; so is a negative integer beyond 64 bits
            if (magnitude == 0 || magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
                return false;
            st.push_int64(static_cast<std::int64_t>(0 - magnitude));
        }
        i = j;
        return true;
    }

    // Any other number at `at`, as parse_number reads it: where it ends, or npos when it does not
    // read. Static and kept apart, as string_rest is.
    [[gnu::noinline]] static std::size_t other_number(TextIn& in, detail::PendingValues& st,
                                                      std::size_t at) {
        in.pos_ = at;
        auto number = in.parse_number();
        if (!number) return std::string_view::npos;
        switch (number->form) {
        case NumberForm::Unsigned:
            st.push_uint64(number->u);
            break;
        case NumberForm::Negative:
            st.push_int64(number->i);
            break;
        case NumberForm::Double:
            st.push_double(number->d);
            break;
        }
        return in.pos_;
    }

    [[gnu::always_inline]] bool number() {
        const std::size_t end = other_number(in, st, i);
        if (end == std::string_view::npos) return false;
        i = end;
        return true;
    }

    // Room for more open containers than `depth`.
    [[gnu::noinline]] static void grow_open(std::vector<OpenContainer>& open, std::size_t depth) {
        open.resize(2 * depth + 16);
    }

    [[gnu::always_inline]] bool enter(bool object) {
        if (in.frames_.size() + depth >= in.options_.max_depth) return false;
        if (depth == open_size) {
            grow_open(open, depth);
            open_at = open.data();
            open_size = open.size();
        }
        // The indentation stays that of the last container at this depth.
        OpenContainer& opened = open_at[depth++];
        opened.object = object;
        opened.count = 0;
        ++i;
        i = detail::line_end(Lanes{}, p, i, n, opened.indent);
        return true;
    }

    [[gnu::always_inline]] bool close_object() {
        const std::size_t count = top().count;
        --depth;
        return st.push_object(count);
    }

    [[gnu::always_inline]] void close_array() {
        const std::size_t count = top().count;
        --depth;
        st.push_array(count);
    }

    enum class Step : std::uint8_t {
        Failed,
        Opened, // a container was opened: at its first value (an object's after its key)
        Ended,  // a value ended (an empty container too)
    };

    // The value at i, whitespace skipped.
    [[gnu::always_inline]] Step value() {
        if (i >= n) return Step::Failed;
        switch (p[i]) {
        case '{':
            if (!enter(true)) return Step::Failed;
            if (i < n && p[i] == '}') {
                ++i;
                if (!close_object()) return Step::Failed;
                return Step::Ended;
            }
            if (!read_key()) return Step::Failed;
            return Step::Opened;
        case '[':
            if (!enter(false)) return Step::Failed;
            if (i < n && p[i] == ']') {
                ++i;
                close_array();
                return Step::Ended;
            }
            return Step::Opened;
        case '"': {
            std::string_view s;
            if (!string(s)) return Step::Failed;
            st.push_string(s);
            return Step::Ended;
        }
        case 'n':
            if (!literal("null")) return Step::Failed;
            st.push_null();
            return Step::Ended;
        case 't':
            if (!literal("true")) return Step::Failed;
            st.push_bool(true);
            return Step::Ended;
        case 'f':
            if (!literal("false")) return Step::Failed;
            st.push_bool(false);
            return Step::Ended;
        default:
            if (plain_number() || number()) return Step::Ended;
            return Step::Failed;
        }
    }

    enum class After : std::uint8_t {
        Failed,
        Next, // at the next value, whitespace skipped
        Done, // the outermost value ended
    };

    // After a value: closes what ends here, up to the next value.
    [[gnu::always_inline]] After after_value() {
        while (true) {
            if (depth == 0) return After::Done;
            ++top().count;
            i = detail::line_end(Lanes{}, p, i, n, top().close_indent);
            if (i >= n) return After::Failed;
            const char c = p[i++];
            if (c == ',') {
                i = detail::line_end(Lanes{}, p, i, n, top().indent);
                if (top().object) {
                    if (!read_key()) return After::Failed;
                } else if (i < n && p[i] == ']') {
                    return After::Failed; // trailing comma
                }
                return After::Next;
            }
            if (top().object) {
                if (c != '}' || !close_object()) return After::Failed;
            } else {
                if (c != ']') return After::Failed;
                close_array();
            }
        }
    }

    // The pass from where `in` stands: the value, or nullopt where the pass gave up.
    [[gnu::always_inline]] static std::optional<Result<Value>> run(TextIn& in) {
        if (!in.pending_values_) in.pending_values_ = std::make_unique<detail::PendingValues>();
        auto& st = *in.pending_values_;
        st.clear();
        if (!in.prepare()) return std::nullopt;
        UniquePass pass{in, st, in.pending_open_, in.text_.size(), in.text_.data(), in.pos_};
        while (true) {
            switch (pass.value()) {
            case Step::Failed:
                return std::nullopt;
            case Step::Opened:
                continue;
            case Step::Ended:
                break;
            }
            const After after = pass.after_value();
            if (after == After::Next) continue;
            if (after == After::Failed) return std::nullopt;
            in.pos_ = pass.i;
            return Result<Value>(st.release());
        }
    }

    // `run` compiled for the unit, everything it calls inlined but the rare steps (the unit's
    // scans among them, which only a function for the unit may take in).
    static std::optional<Result<Value>> entry(TextIn& in);
};

template <>
[[gnu::flatten]] std::optional<Result<Value>>
TextIn::UniquePass<detail::lanes::Sse2>::entry(TextIn& in) {
    return run(in);
}

#if defined(__x86_64__)
template <>
[[gnu::target("avx2"), gnu::flatten]] std::optional<Result<Value>>
TextIn::UniquePass<detail::lanes::Avx2>::entry(TextIn& in) {
    return run(in);
}

template <>
[[gnu::target("avx512f,avx512bw"), gnu::flatten]] std::optional<Result<Value>>
TextIn::UniquePass<detail::lanes::Avx512>::entry(TextIn& in) {
    return run(in);
}
#endif

namespace {

// Whether the processor has the unit of `width` bytes and the cap allows it.
bool scan_width_allowed(std::size_t width) {
#if defined(__x86_64__)
    using vector_width::allows, vector_width::Unit;
    // The byte compares are AVX-512's BW part, which every AVX-512 processor has but the first
    // (Xeon Phi).
    if (width == 64) return allows(Unit::Avx512) && __builtin_cpu_supports("avx512bw");
    if (width == 32) return allows(Unit::Avx2);
#endif
    return width == 16;
}

std::size_t widest_scan() {
    for (const std::size_t width : {64, 32})
        if (scan_width_allowed(width)) return width;
    return 16;
}

// The width the passes take, chosen once (tests may choose another).
std::atomic<std::size_t>& chosen_scan_width() {
    static std::atomic<std::size_t> chosen{widest_scan()};
    return chosen;
}

} // namespace

namespace detail {

bool use_scan_width(std::size_t width) {
    if (width == 0) width = widest_scan();
    if (!scan_width_allowed(width)) return false;
    chosen_scan_width().store(width, std::memory_order_relaxed);
    return true;
}

} // namespace detail

std::optional<Result<Value>> TextIn::take_unique() {
    // One tight pass over the text (UniquePass). Anything unusual (an error, a repeated key, the
    // depth limit) gives up at once (nullopt), since the member-by-member reading decides it.
    switch (chosen_scan_width().load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case 64:
        return UniquePass<detail::lanes::Avx512>::entry(*this);
    case 32:
        return UniquePass<detail::lanes::Avx2>::entry(*this);
#endif
    default:
        return UniquePass<detail::lanes::Sse2>::entry(*this);
    }
}

} // namespace quarn_json
