#pragma once
// The one reading of a "range" request header against a representation's length, for every
// server that answers byte ranges (the Core's media routes, the LAN listener's track media) and
// the shell's media forwarding, which asks how far a page's range reaches. One interval is served;
// a list of several is answered with the whole, as a server may ignore a range. A range that
// breaks the "bytes" grammar or that no byte of the representation satisfies is unsatisfiable
// (416); a last position at or past the end, or one too large to count, reaches to the end.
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

} // namespace quarn_http1::range
