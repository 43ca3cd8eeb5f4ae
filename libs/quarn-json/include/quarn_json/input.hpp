#pragma once
// A pull interface over one JSON value, with two sources: JSON text (errors carry the line and
// column where reading stopped, repeated keys are visible) and an already parsed Value (errors
// carry no position). Record readers are written once against `In` and serve both.
#include "quarn_json/error.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_json {

namespace detail {
class PendingValues;
}

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// How a JSON number is held: non-negative integers unsigned, negative integers signed, anything
// with a fraction or exponent (and integers beyond 64 bits) as a double.
enum class NumberForm : std::uint8_t { Unsigned, Negative, Double };

struct Scalar {
    Kind kind = Kind::Null;
    bool boolean = false;
    NumberForm form = NumberForm::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    // The decoded text of a string; valid until the next call on the input.
    std::string_view text;

    double as_double() const {
        switch (form) {
        case NumberForm::Unsigned:
            return static_cast<double>(u);
        case NumberForm::Negative:
            return static_cast<double>(i);
        case NumberForm::Double:
            return d;
        }
        return d;
    }
    Value to_value() const;
};

// How a wrong-type error names a null it found: "unit value" (the record readers' usual form) or
// "null" (the form that the readers of parsed values in channel arguments and pack manifests use).
enum class NullWord : std::uint8_t { Unit, Null };

// What to do with a key that occurs twice in one object of JSON text.
enum class DuplicateKeys : std::uint8_t {
    Refuse,   // "duplicate field `k`"
    LastWins, // the later value replaces the earlier one in the earlier one's place
    FirstWins,
};

class In {
public:
    virtual ~In() = default;

    // Kind of the next value, not consumed.
    virtual Result<Kind> peek() = 0;
    // Consumes the next value, which must be null, a boolean, a number or a string.
    virtual Result<Scalar> scalar() = 0;

    virtual Result<void> begin_array() = 0;
    // Called before each element: true when one follows (read it next), false when the array has
    // ended (the closing bracket is consumed). Must not be called again after false.
    virtual Result<bool> next_element() = 0;

    virtual Result<void> begin_object() = 0;
    // The next member's key (valid until the next call), or nullopt when the object has ended.
    // After a key the member's value must be read or skipped.
    virtual Result<std::optional<std::string_view>> next_key() = 0;

    virtual Result<void> skip() = 0;
    virtual Result<Value> take(DuplicateKeys duplicates) = 0;
    // The exact text of the next value (for a parsed value: its compact serialisation).
    virtual Result<std::string_view> raw() = 0;

    // After the root value: only whitespace may follow ("trailing characters").
    virtual Result<void> finish() = 0;

    // An error with the given message, placed where reading stands now.
    virtual Error error(std::string message) const = 0;
    // An error placed just after the next byte, where the JSON text reader reports a byte it
    // refuses (such as an unexpected value where a closing bracket should stand). Parsed values
    // have no position, so there it is `error`.
    virtual Error peek_error(std::string message) const { return error(std::move(message)); }
    virtual bool from_text() const = 0;
    virtual NullWord null_word() const { return NullWord::Unit; }
};

struct TextOptions {
    std::size_t max_depth = 128;
};

class TextIn final : public In {
public:
    explicit TextIn(std::string_view text, TextOptions options = {});
    ~TextIn() override;
    TextIn(TextIn&&) noexcept;
    TextIn& operator=(TextIn&&) noexcept;

    Result<Kind> peek() override;
    Result<Scalar> scalar() override;
    Result<void> begin_array() override;
    Result<bool> next_element() override;
    Result<void> begin_object() override;
    Result<std::optional<std::string_view>> next_key() override;
    Result<void> skip() override;
    Result<Value> take(DuplicateKeys duplicates) override;
    Result<std::string_view> raw() override;
    Result<void> finish() override;
    Error error(std::string message) const override;
    bool from_text() const override { return true; }

    Error peek_error(std::string message) const override;
    std::size_t offset() const { return pos_; }
    // Reading goes on at `offset`, where an element of an array begins that is the `depth`-th
    // open container (the root is the first), as if everything before it had been read: read it
    // after next_element. The containers around the array that this reader has not opened count
    // as objects whose first member was read. One long array can so be read in parts, each by a
    // reader of its own over the same text; offsets and error positions stay those of the text.
    void resume_elements(std::size_t offset, std::size_t depth);

private:
    struct Frame {
        bool object;
        bool first;
    };
    Result<void> prepare();
    void skip_ws();
    // The string whose opening quotation mark is at pos_; the bytes before `checked` are known to
    // be plain content (no quotation mark, escape or control character; valid UTF-8).
    Result<std::string_view> parse_string(std::size_t checked = 0);
    Result<Scalar> parse_number();
    Result<void> expect_ident(std::string_view rest);
    Error error_at(std::size_t offset, std::string message) const;
    // take() without a repeated key (nullopt when one was found: the caller reads the value
    // again with `take_members`, which handles it as asked and reports it where it stands).
    std::optional<Result<Value>> take_unique();
    Result<Value> take_members(DuplicateKeys duplicates);
    // take_unique's steps, their scans as wide as the vector unit `Lanes` (text_take.cpp).
    template <class Lanes> struct UniquePass;

    std::string_view text_;
    std::size_t pos_ = 0;
    TextOptions options_;
    std::vector<Frame> frames_;
    bool pending_colon_ = false;
    std::string scratch_;
    // take_unique's stacks, kept between calls: a reader of many small values (a record's
    // free-form members) then allocates for the values alone.
    struct OpenContainer {
        bool object;
        // The indentation of the lines of its members and of its closing line, as last seen at
        // this depth (the reader's guess for the next container there).
        std::uint16_t indent = 0;
        std::uint16_t close_indent = 0;
        std::size_t count; // members (or elements) finished so far
    };
    std::unique_ptr<detail::PendingValues> pending_values_;
    std::vector<OpenContainer> pending_open_;
};

namespace detail {
// The vector width in bytes (64 for AVX-512, 32 for AVX2, 16 for SSE2) that the text reader's
// scans take, where the processor has it and QUARN_MAX_VECTOR_WIDTH allows it; 0 goes back to the
// widest. For tests: every width reads the same values, errors and positions.
bool use_scan_width(std::size_t width);
} // namespace detail

class ValueIn final : public In {
public:
    explicit ValueIn(const Value& root, NullWord null_word = NullWord::Unit);

    Result<Kind> peek() override;
    Result<Scalar> scalar() override;
    Result<void> begin_array() override;
    Result<bool> next_element() override;
    Result<void> begin_object() override;
    Result<std::optional<std::string_view>> next_key() override;
    Result<void> skip() override;
    Result<Value> take(DuplicateKeys duplicates) override;
    Result<std::string_view> raw() override;
    Result<void> finish() override { return {}; }
    Error error(std::string message) const override { return Error{std::move(message)}; }
    bool from_text() const override { return false; }
    NullWord null_word() const override { return null_word_; }

private:
    struct Frame {
        const Value* container;
        std::size_t index;
    };
    const Value* next_ = nullptr;
    NullWord null_word_ = NullWord::Unit;
    std::vector<Frame> frames_;
    std::string scratch_;
};

} // namespace quarn_json
