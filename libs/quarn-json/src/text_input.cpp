#include "quarn_json/ascii.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/utf8.hpp"

#include "escape.hpp"
#include "pending_values.hpp"
#include "plain_run.hpp"
#include "whitespace.hpp"

#include <fmt/format.h>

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

using ascii::is_digit;
using detail::append_escape;
using detail::EscapeFault;
using detail::whitespace_end;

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
        if (const EscapeFault fault = append_escape(text_, pos_, scratch_); fault.message)
            return std::unexpected(error_at(fault.at, fault.message));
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
