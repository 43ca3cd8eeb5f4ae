#include "quarn_json/ascii.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/utf8.hpp"

#include "plain_run.hpp"

#include <fmt/format.h>

#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quarn_json {

namespace {

// Bytes that end a plain run inside a string: '"', '\\', control characters and non-ASCII
// (which is validated as UTF-8).
constexpr auto kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Above the space: not whitespace, and for text that is JSON the start of a token.
constexpr bool above_space(char c) {
    return static_cast<unsigned char>(c) > ' ';
}

// Past the whitespace from `pos` on.
[[gnu::always_inline]] inline std::size_t whitespace_end(const char* p, std::size_t pos,
                                                         std::size_t n) {
    // Most places have none: one look settles them.
    if (pos < n && above_space(p[pos])) return pos;
    while (pos < n && is_ws(p[pos]))
        ++pos;
    return pos;
}
using ascii::hex_value;
using ascii::is_digit;

} // namespace

std::string Error::display() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

Value Scalar::to_value() const {
    switch (kind) {
    case Kind::Null:
        return Value(nullptr);
    case Kind::Bool:
        return Value(boolean);
    case Kind::String:
        return Value(boost::json::string_view(text.data(), text.size()));
    case Kind::Number:
        switch (form) {
        case NumberForm::Unsigned:
            return Value(u);
        case NumberForm::Negative:
            return Value(i);
        case NumberForm::Double:
            return Value(d);
        }
        break;
    default:
        break;
    }
    return Value(nullptr);
}

TextIn::TextIn(std::string_view text, TextOptions options) : text_(text), options_(options) {}
TextIn::~TextIn() = default;
TextIn::TextIn(TextIn&&) noexcept = default;
TextIn& TextIn::operator=(TextIn&&) noexcept = default;

Error TextIn::error_at(std::size_t offset, std::string message) const {
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(offset, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error{std::move(message), line, static_cast<std::uint32_t>(end - line_start)};
}

Error TextIn::error(std::string message) const {
    return error_at(pos_, std::move(message));
}

Error TextIn::peek_error(std::string message) const {
    return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

void TextIn::skip_ws() {
    pos_ = whitespace_end(text_.data(), pos_, text_.size());
}

Result<void> TextIn::prepare() {
    if (pending_colon_) {
        skip_ws();
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
        if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
        ++pos_;
        pending_colon_ = false;
    }
    skip_ws();
    return {};
}

Result<Kind> TextIn::peek() {
    if (auto r = prepare(); !r) return std::unexpected(r.error());
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    switch (text_[pos_]) {
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
    case '-':
        return Kind::Number;
    default:
        if (is_digit(text_[pos_])) return Kind::Number;
        return std::unexpected(peek_error("expected value"));
    }
}

Result<void> TextIn::expect_ident(std::string_view rest) {
    for (char c : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != c) {
            ++pos_;
            return std::unexpected(error("expected ident"));
        }
        ++pos_;
    }
    return {};
}

Result<std::string_view> TextIn::parse_string(std::size_t checked) {
    // pos_ is at the opening quotation mark
    ++pos_;
    const std::size_t start = pos_;
    pos_ = std::max(pos_, checked);
    bool copied = false;
    const std::size_t n = text_.size();
    while (true) {
        std::size_t run = pos_;
        pos_ = detail::plain_run_end(text_, pos_, true);
        while (pos_ < n && !kStringStop[static_cast<unsigned char>(text_[pos_])])
            ++pos_;
        if (pos_ >= n) {
            return std::unexpected(error_at(n, "EOF while parsing a string"));
        }
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c >= 0x80) {
            const utf8::CodePoint cp = utf8::decode_at(text_, pos_);
            if (!cp.valid) return std::unexpected(error_at(pos_ + 1, "invalid unicode code point"));
            pos_ += cp.length;
            if (copied) scratch_.append(text_.data() + run, pos_ - run);
            continue;
        }
        if (copied) scratch_.append(text_.data() + run, pos_ - run);
        if (c == '"') {
            ++pos_;
            if (!copied) return text_.substr(start, pos_ - 1 - start);
            return std::string_view(scratch_);
        }
        if (c < 0x20) {
            return std::unexpected(error_at(
                pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // backslash
        if (!copied) {
            scratch_.assign(text_.data() + start, pos_ - start);
            copied = true;
        }
        ++pos_;
        if (pos_ >= n) return std::unexpected(error_at(n, "EOF while parsing a string"));
        const char e = text_[pos_++];
        switch (e) {
        case '"':
            scratch_.push_back('"');
            break;
        case '\\':
            scratch_.push_back('\\');
            break;
        case '/':
            scratch_.push_back('/');
            break;
        case 'b':
            scratch_.push_back('\b');
            break;
        case 'f':
            scratch_.push_back('\f');
            break;
        case 'n':
            scratch_.push_back('\n');
            break;
        case 'r':
            scratch_.push_back('\r');
            break;
        case 't':
            scratch_.push_back('\t');
            break;
        case 'u': {
            auto read4 = [&]() -> Result<std::uint32_t> {
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                    if (pos_ >= n)
                        return std::unexpected(error_at(n, "EOF while parsing a string"));
                    const int h = hex_value(text_[pos_++]);
                    if (h < 0) return std::unexpected(error("invalid escape"));
                    v = v * 16 + static_cast<std::uint32_t>(h);
                }
                return v;
            };
            auto cp = read4();
            if (!cp) return std::unexpected(cp.error());
            std::uint32_t code = *cp;
            if (code >= 0xDC00 && code <= 0xDFFF) {
                return std::unexpected(error("lone leading surrogate in hex escape"));
            }
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                    if (pos_ >= n)
                        return std::unexpected(error_at(n, "EOF while parsing a string"));
                    return std::unexpected(error("unexpected end of hex escape"));
                }
                pos_ += 2;
                auto low = read4();
                if (!low) return std::unexpected(low.error());
                if (*low < 0xDC00 || *low > 0xDFFF) {
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                }
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            utf8::append(scratch_, code);
            break;
        }
        default:
            return std::unexpected(error("invalid escape"));
        }
    }
}

Result<Scalar> TextIn::parse_number() {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error_at(n, "EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    const std::size_t int_start = pos_;
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    } else {
        while (pos_ < n && is_digit(text_[pos_]))
            ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    long long exp_part = 0;
    if (pos_ < n && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= n) return std::unexpected(error_at(n, "EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
        while (pos_ < n && is_digit(text_[pos_]))
            ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        bool exp_neg = false;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) exp_neg = text_[pos_++] == '-';
        if (pos_ >= n) return std::unexpected(error_at(n, "EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
        while (pos_ < n && is_digit(text_[pos_])) {
            if (exp_part < 100000000) exp_part = exp_part * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (exp_neg) exp_part = -exp_part;
    }
    Scalar s;
    s.kind = Kind::Number;
    if (!is_float) {
        std::uint64_t mag = 0;
        auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, mag);
        if (r.ec == std::errc()) {
            if (!negative) {
                s.form = NumberForm::Unsigned;
                s.u = mag;
                return s;
            }
            if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                s.form = NumberForm::Negative;
                s.i = static_cast<std::int64_t>(0 - mag);
                return s;
            }
            // "-0" and negatives beyond 64 bits are doubles
        }
    }
    double d = 0;
    auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Decide between underflow (reads as zero) and overflow (refused) by the decimal exponent
        // of the first significant digit.
        long long lead = 0;
        std::size_t i = int_start;
        bool found = false;
        long long position = static_cast<long long>(int_end - int_start);
        for (; i < int_end; ++i) {
            if (text_[i] != '0') {
                found = true;
                break;
            }
            --position;
        }
        if (!found) {
            // integer part is zero: count zeros after the point
            position = 0;
            std::size_t f = int_end + 1;
            while (f < pos_ && text_[f] == '0') {
                --position;
                ++f;
            }
        }
        lead = position + exp_part;
        if (lead <= 0) {
            d = negative ? -0.0 : 0.0;
        } else {
            return std::unexpected(error_at(pos_, "number out of range"));
        }
    } else if (r.ec != std::errc() || r.ptr != text_.data() + pos_) {
        return std::unexpected(error_at(pos_, "invalid number"));
    }
    if (!std::isfinite(d)) return std::unexpected(error_at(pos_, "number out of range"));
    s.form = NumberForm::Double;
    s.d = d;
    return s;
}

Result<Scalar> TextIn::scalar() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    Scalar s;
    switch (*k) {
    case Kind::Null:
        ++pos_;
        if (auto r = expect_ident("ull"); !r) return std::unexpected(r.error());
        s.kind = Kind::Null;
        return s;
    case Kind::Bool:
        s.kind = Kind::Bool;
        if (text_[pos_] == 't') {
            ++pos_;
            if (auto r = expect_ident("rue"); !r) return std::unexpected(r.error());
            s.boolean = true;
        } else {
            ++pos_;
            if (auto r = expect_ident("alse"); !r) return std::unexpected(r.error());
            s.boolean = false;
        }
        return s;
    case Kind::String: {
        auto t = parse_string();
        if (!t) return std::unexpected(t.error());
        s.kind = Kind::String;
        s.text = *t;
        return s;
    }
    case Kind::Number:
        return parse_number();
    default:
        return std::unexpected(error("expected a scalar value"));
    }
}

Result<void> TextIn::begin_array() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    if (frames_.size() >= options_.max_depth)
        return std::unexpected(peek_error("recursion limit exceeded"));
    ++pos_;
    frames_.push_back(Frame{false, true});
    return {};
}

Result<bool> TextIn::next_element() {
    Frame& f = frames_.back();
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    if (f.first) {
        f.first = false;
        return true;
    }
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']')
        return std::unexpected(peek_error("trailing comma"));
    return true;
}

void TextIn::resume_elements(std::size_t offset, std::size_t depth) {
    frames_.resize(depth > 0 ? depth - 1 : 0, Frame{true, false});
    frames_.push_back(Frame{false, true});
    pos_ = offset;
    pending_colon_ = false;
}

Result<void> TextIn::begin_object() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    if (frames_.size() >= options_.max_depth)
        return std::unexpected(peek_error("recursion limit exceeded"));
    ++pos_;
    frames_.push_back(Frame{true, true});
    return {};
}

Result<std::optional<std::string_view>> TextIn::next_key() {
    Frame& f = frames_.back();
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        frames_.pop_back();
        return std::optional<std::string_view>{};
    }
    if (!f.first) {
        if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        c = text_[pos_];
        if (c == '}') return std::unexpected(peek_error("trailing comma"));
    }
    f.first = false;
    if (c != '"') return std::unexpected(peek_error("key must be a string"));
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    pending_colon_ = true;
    return std::optional<std::string_view>{*key};
}

Result<void> TextIn::skip() {
    std::size_t depth = 0;
    while (true) {
        auto k = peek();
        if (!k) return std::unexpected(k.error());
        if (*k == Kind::Array) {
            if (auto r = begin_array(); !r) return r;
            ++depth;
        } else if (*k == Kind::Object) {
            if (auto r = begin_object(); !r) return r;
            ++depth;
        } else if (auto s = scalar(); !s) {
            return std::unexpected(s.error());
        }
        // advance to the next value to read, closing finished containers
        while (depth > 0) {
            if (frames_.back().object) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (*key) break;
            } else {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (*more) break;
            }
            --depth;
        }
        if (depth == 0) return {};
    }
}

Result<Value> TextIn::take(DuplicateKeys duplicates) {
    // Repeated keys are rare: the value is built in one pass that refuses them, and read again
    // member by member when one turns up. So is an error, which is read again too: a repeated key
    // before it must be what is reported, as the member-by-member reading finds it first.
    const std::size_t start = pos_;
    const std::size_t depth = frames_.size();
    const bool colon = pending_colon_;
    if (auto v = take_unique(); v && *v) return std::move(*v);
    pending_values_->reset(); // what the pass had built
    pos_ = start;
    frames_.resize(depth);
    pending_colon_ = colon;
    return take_members(duplicates);
}

namespace {

std::uint64_t key_head(std::string_view key) {
    std::uint64_t head = 0;
    std::memcpy(&head, key.data(), std::min<std::size_t>(key.size(), sizeof head));
    return head;
}

} // namespace

bool TextIn::has_repeated_key(const OpenContainer& object) {
    const KeySpan* const keys = pending_keys_.data() + object.keys;
    const std::size_t count = object.count;
    auto name = [&](const KeySpan& k) {
        return k.owned ? std::string_view(pending_owned_).substr(k.offset, k.size)
                       : text_.substr(k.offset, k.size);
    };
    // Length and first bytes tell most keys apart; the whole key is compared only when those
    // agree.
    auto same = [&](const KeySpan& a, const KeySpan& b) {
        return a.size == b.size && a.head == b.head &&
               (a.size <= sizeof(std::uint64_t) || name(a) == name(b));
    };
    if (count <= 6) {
        for (std::size_t i = 1; i < count; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (same(keys[i], keys[j])) return true;
            }
        }
        return false;
    }
    if (count <= 32) {
        // A small open-addressed set of the keys seen, hashed by length and first bytes: at
        // most half full, so each key is compared with few others.
        constexpr std::size_t kSlots = 64;
        std::array<std::uint8_t, kSlots> slots{}; // key index + 1; 0 is free
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t mixed = (keys[i].head ^ keys[i].size) * 0x9E3779B97F4A7C15ull;
            std::size_t slot = static_cast<std::size_t>(mixed >> 58);
            while (slots[slot] != 0) {
                if (same(keys[i], keys[slots[slot] - 1])) return true;
                slot = (slot + 1) % kSlots;
            }
            slots[slot] = static_cast<std::uint8_t>(i + 1);
        }
        return false;
    }
    sorted_keys_.clear();
    for (std::size_t i = 0; i < count; ++i)
        sorted_keys_.push_back(name(keys[i]));
    std::sort(sorted_keys_.begin(), sorted_keys_.end());
    return std::adjacent_find(sorted_keys_.begin(), sorted_keys_.end()) != sorted_keys_.end();
}

std::optional<Result<Value>> TextIn::take_unique() {
    // One tight pass over the text. Finished values wait on Boost.JSON's value stack until their
    // container closes, which then takes them over at its final size without copying them; the
    // keys wait beside them (a key without escapes is a view of the text, any other is copied to
    // `owned`) so that a repeated key is noticed before its object is built. Plain strings and
    // plain integers are read here directly, anything else by the same functions as everywhere
    // else. Anything unusual (an error, a repeated key, the depth limit) gives up at once
    // (nullopt), since the member-by-member reading decides it.
    if (!pending_values_) pending_values_ = std::make_unique<boost::json::value_stack>();
    auto& st = *pending_values_;
    auto& keys = pending_keys_;
    auto& open = pending_open_;
    auto& owned = pending_owned_;
    st.reset();
    std::size_t key_count = 0; // the keys in use; `keys` only grows
    open.clear();
    owned.clear();
    if (!prepare()) return std::nullopt;
    const std::size_t n = text_.size();
    const char* const p = text_.data();
    // Where reading stands. A local, so that it stays in a register across the calls into the
    // value stack; pos_ follows it only around the member functions that read from it.
    std::size_t i = pos_;
    auto skip = [&] { i = whitespace_end(p, i, n); };
    // The rest of a string from `end` on, when its first plain run did not end it (`string`).
    auto string_rest = [&](std::string_view & out, std::size_t begin, std::size_t end)
        __attribute__((noinline)) {
        while (true) {
            if (end >= n) return false;
            const auto c = static_cast<unsigned char>(p[end]);
            if (c == '"') {
                out = std::string_view(p + begin, end - begin);
                i = end + 1;
                return true;
            }
            if (c >= 0x80) {
                const utf8::CodePoint cp = utf8::decode_at(text_, end);
                if (!cp.valid) return false;
                end += cp.length;
            } else if (c == '\\') {
                pos_ = i;
                auto s = parse_string(end);
                if (!s) return false;
                out = *s;
                i = pos_;
                return true;
            } else if (c < 0x20) {
                return false;
            } else {
                ++end; // the word scan may stop early at a plain byte on some machines
            }
            end = detail::plain_run_end(text_, end, true);
        }
    };
    // The string whose opening quotation mark is at i, into `out`: without escapes a view of the
    // text (its UTF-8 checked on the way); at the first escape parse_string takes over from there.
    // Most strings are one plain run, which is all that is looked at here.
    auto string = [&](std::string_view& out) {
        const std::size_t begin = i + 1;
        const std::size_t end = detail::plain_run_end(text_, begin, true);
        if (end < n && p[end] == '"') {
            out = std::string_view(p + begin, end - begin);
            i = end + 1;
            return true;
        }
        return string_rest(out, begin, end);
    };
    auto add_key = [&](const KeySpan& key) {
        if (key_count == keys.size()) keys.resize(2 * key_count + 64);
        keys[key_count++] = key;
    };
    // A key and its colon, from the opening quotation mark to the member's value.
    auto read_key = [&] {
        if (i >= n || p[i] != '"') return false;
        const std::size_t begin = i + 1;
        std::string_view kv;
        if (!string(kv)) return false;
        if (kv.data() == p + begin) {
            // The quotation mark at least follows a key in the text: where eight bytes follow
            // its start, its first bytes are one load.
            std::uint64_t head;
            if (std::endian::native == std::endian::little && begin + sizeof head <= n) {
                std::memcpy(&head, kv.data(), sizeof head);
                if (kv.size() < sizeof head) head &= (std::uint64_t{1} << (8 * kv.size())) - 1;
            } else {
                head = key_head(kv);
            }
            add_key(KeySpan{begin, kv.size(), head, false});
        } else {
            add_key(KeySpan{owned.size(), kv.size(), key_head(kv), true});
            owned.append(kv);
        }
        st.push_key(boost::json::string_view(kv.data(), kv.size()));
        if (i < n && p[i] == ':') {
            ++i;
        } else {
            skip();
            if (i >= n || p[i] != ':') return false;
            ++i;
        }
        skip();
        return true;
    };
    auto literal = [&](std::string_view word) {
        if (n - i < word.size() || std::memcmp(p + i, word.data(), word.size()) != 0) return false;
        i += word.size();
        return true;
    };
    // A number as parse_number reads it, when it is an integer of at most nineteen digits or a
    // double in range; false (nothing consumed) for any other text, which parse_number then reads
    // or refuses.
    auto plain_number = [&] {
        std::size_t j = i;
        const bool negative = p[j] == '-';
        if (negative) ++j;
        const std::size_t first = j;
        std::uint64_t magnitude = 0;
        // Nineteen digits never overflow 64 bits.
        while (j < n && j - first < 19 && is_digit(p[j])) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(p[j] - '0');
            ++j;
        }
        const std::size_t digits = j - first;
        if (digits == 0 || (digits > 1 && p[first] == '0')) return false;
        if (j < n && is_digit(p[j])) return false;
        if (j < n && (p[j] == '.' || p[j] == 'e' || p[j] == 'E')) {
            if (p[j] == '.') {
                ++j;
                if (j >= n || !is_digit(p[j])) return false;
                while (j < n && is_digit(p[j]))
                    ++j;
            }
            if (j < n && (p[j] == 'e' || p[j] == 'E')) {
                ++j;
                if (j < n && (p[j] == '+' || p[j] == '-')) ++j;
                if (j >= n || !is_digit(p[j])) return false;
                while (j < n && is_digit(p[j]))
                    ++j;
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
    };
    auto enter = [&](bool object) {
        if (frames_.size() + open.size() >= options_.max_depth) return false;
        open.push_back(OpenContainer{object, 0, key_count, owned.size()});
        ++i;
        skip();
        return true;
    };
    auto close_object = [&] {
        const OpenContainer top = open.back();
        if (has_repeated_key(top)) return false;
        key_count = top.keys;
        owned.resize(top.owned);
        open.pop_back();
        st.push_object(top.count);
        return true;
    };
    auto close_array = [&] {
        const std::size_t count = open.back().count;
        open.pop_back();
        st.push_array(count);
    };

    while (true) {
        // At a value, whitespace skipped.
        if (i >= n) return std::nullopt;
        switch (p[i]) {
        case '{':
            if (!enter(true)) return std::nullopt;
            if (i < n && p[i] == '}') {
                ++i;
                if (!close_object()) return std::nullopt;
                break;
            }
            if (!read_key()) return std::nullopt;
            continue;
        case '[':
            if (!enter(false)) return std::nullopt;
            if (i < n && p[i] == ']') {
                ++i;
                close_array();
                break;
            }
            continue;
        case '"': {
            std::string_view s;
            if (!string(s)) return std::nullopt;
            st.push_string(boost::json::string_view(s.data(), s.size()));
            break;
        }
        case 'n':
            if (!literal("null")) return std::nullopt;
            st.push_null();
            break;
        case 't':
            if (!literal("true")) return std::nullopt;
            st.push_bool(true);
            break;
        case 'f':
            if (!literal("false")) return std::nullopt;
            st.push_bool(false);
            break;
        default: {
            if (plain_number()) break;
            pos_ = i;
            auto number = parse_number();
            if (!number) return std::nullopt;
            i = pos_;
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
            break;
        }
        }
        // After a value: close what ends here, up to the next value.
        while (true) {
            if (open.empty()) {
                pos_ = i;
                return Result<Value>(st.release());
            }
            ++open.back().count;
            skip();
            if (i >= n) return std::nullopt;
            const char c = p[i++];
            if (c == ',') {
                skip();
                if (open.back().object) {
                    if (!read_key()) return std::nullopt;
                } else if (i < n && p[i] == ']') {
                    return std::nullopt; // trailing comma
                }
                break;
            }
            if (open.back().object) {
                if (c != '}' || !close_object()) return std::nullopt;
            } else {
                if (c != ']') return std::nullopt;
                close_array();
            }
        }
    }
}

Result<Value> TextIn::take_members(DuplicateKeys duplicates) {
    struct Building {
        Value value;
        // The slot of the member being read; null when a repeated key's value is to be dropped.
        Value* slot = nullptr;
    };
    std::vector<Building> stack;
    Value result;
    bool done = false;

    auto attach = [&](Value v) {
        if (stack.empty()) {
            result = std::move(v);
            done = true;
            return;
        }
        Building& top = stack.back();
        if (top.value.is_array()) {
            top.value.get_array().push_back(std::move(v));
        } else if (top.slot) {
            // No member is added to this object while its pending value is built, so the slot
            // stays valid.
            *top.slot = std::move(v);
        }
    };

    while (true) {
        auto k = peek();
        if (!k) return std::unexpected(k.error());
        if (*k == Kind::Array) {
            if (auto r = begin_array(); !r) return std::unexpected(r.error());
            stack.push_back(Building{Value(boost::json::array_kind), nullptr});
        } else if (*k == Kind::Object) {
            if (auto r = begin_object(); !r) return std::unexpected(r.error());
            stack.push_back(Building{Value(boost::json::object_kind), nullptr});
        } else {
            auto s = scalar();
            if (!s) return std::unexpected(s.error());
            attach(s->to_value());
            if (done) return result;
        }
        // advance: find the next value slot, closing finished containers
        while (!stack.empty()) {
            Building& top = stack.back();
            if (top.value.is_object()) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (*key) {
                    const std::string_view kv = **key;
                    auto [it, inserted] = top.value.get_object().emplace(kv, nullptr);
                    if (!inserted && duplicates == DuplicateKeys::Refuse) {
                        return std::unexpected(error(fmt::format("duplicate field `{}`", kv)));
                    }
                    top.slot = (inserted || duplicates == DuplicateKeys::LastWins) ? &it->value()
                                                                                   : nullptr;
                    break;
                }
            } else {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (*more) break;
            }
            Value finished = std::move(top.value);
            stack.pop_back();
            attach(std::move(finished));
            if (done) return result;
        }
    }
}

Result<std::string_view> TextIn::raw() {
    if (auto r = prepare(); !r) return std::unexpected(r.error());
    const std::size_t start = pos_;
    if (auto r = skip(); !r) return std::unexpected(r.error());
    return text_.substr(start, pos_ - start);
}

Result<void> TextIn::finish() {
    skip_ws();
    if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

} // namespace quarn_json
