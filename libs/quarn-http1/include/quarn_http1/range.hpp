#pragma once
// The two readings of a "range" request header against a representation's length. One interval
// is served; a list of several, another unit or no "=" is answered with the whole, as a server
// may ignore a range. `parse` is the Core's media routes' (and so the shell's media forwarding's,
// which asks how far a page's range reaches): a range that breaks the "bytes" grammar is
// unsatisfiable (416) there. `parse_ignoring_malformed` is the LAN listener's: a range it cannot
// read is ignored and the whole is served, as HTTP lets a server do; only a well-formed range
// that no byte satisfies is unsatisfiable.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_http1::range {

struct ByteRange {
    enum class Kind { Whole, Range, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0; // inclusive; Range only
    std::uint64_t end = 0;   // inclusive; Range only
    bool operator==(const ByteRange&) const = default;

    static ByteRange whole() { return {}; }
    static ByteRange unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
    static ByteRange of(std::uint64_t start, std::uint64_t end) {
        return {Kind::Range, start, end};
    }
};

struct Digits {
    bool overflowed = false;
    std::uint64_t value = 0;
};

// For texts of ASCII digits only: leading zeros skipped, an empty rest is 0.
Digits digits(std::string_view text);

// No header, another unit, no "=" or several ranges: Whole. The unit is read in any letter case;
// the value and the parts around its "=" are trimmed of the page scripting language's white
// space (the renderer reads ranges with the same trim).
ByteRange parse(std::optional<std::string_view> header, std::uint64_t size);

// The LAN listener's reading. No header, another unit, no "=" or several ranges: Whole. Otherwise
// the text after the "=" is split at its first "-" and both parts are trimmed; a part that is not
// ASCII digits fitting 64 bits (a sign, a letter, a blank inside, an overflow), a start after the
// end position, no "-" at all or a suffix of nothing ("-") is Whole. A start at or past the size,
// a suffix of zero bytes, or any range of an empty representation is Unsatisfiable; a last
// position past the end (or left out) reaches to the end, and a suffix longer than the size is
// the whole as a range.
ByteRange parse_ignoring_malformed(std::optional<std::string_view> header, std::uint64_t size);

} // namespace quarn_http1::range
