#pragma once
// Eight decimal digits read as one word: the reader's numbers are mostly long runs of digits
// (times in milliseconds, sizes, seeds, the fraction of a double). Not installed.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn_json::detail {

// Whether the eight bytes from `pos` on are all ASCII digits (false where fewer than eight bytes
// are left, and on a big-endian machine, where callers read one byte at a time).
inline bool eight_digits_at(const char* p, std::size_t pos, std::size_t n) {
    if constexpr (std::endian::native != std::endian::little) {
        return false;
    } else {
        if (n - pos < 8) return false;
        std::uint64_t w;
        std::memcpy(&w, p + pos, sizeof w);
        // Each byte's high half is 3, and adding 6 leaves it 3 (the byte is at most '9'). A byte
        // whose high half is 3 carries nothing into the next one.
        constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
        return ((w & kHigh) | (((w + 0x0606060606060606ull) & kHigh) >> 4)) ==
               0x3333333333333333ull;
    }
}

// The value of eight ASCII digits held in a word as they stand in the text (the first the most
// significant).
inline std::uint32_t eight_digits_word_value(std::uint64_t w) {
    w -= 0x3030303030303030ull;
    w = w * 10 + (w >> 8);                                  // pairs of digits, in every other byte
    constexpr std::uint64_t kPairs = 0x000000FF000000FFull; // pairs 1 and 3, 2 and 4
    w = ((w & kPairs) * (100 + (1'000'000ull << 32)) +
         ((w >> 16) & kPairs) * (1 + (10'000ull << 32))) >>
        32;
    return static_cast<std::uint32_t>(w);
}

// The value of eight ASCII digits (the first the most significant), as eight_digits_at found them.
inline std::uint32_t eight_digits_value(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return eight_digits_word_value(w);
}

// How many ASCII digits the eight bytes from `p` on start with (0 to 8); at least eight bytes
// must be left, and the machine little-endian (as eight_digits_at tells). One look for a whole
// number of up to eight digits: the loop that ends at its first other byte is a branch that
// goes wrong once for every number.
inline unsigned leading_digits(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // As eight_digits_at: a digit's byte gives 0x33. A byte that is not a digit may carry into
    // the next one, which is past the count.
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    const std::uint64_t other =
        ((w & kHigh) | (((w + 0x0606060606060606ull) & kHigh) >> 4)) ^ 0x3333333333333333ull;
    return other ? static_cast<unsigned>(std::countr_zero(other)) / 8 : 8;
}

// The value of the first `count` (1 to 8) bytes from `p` on, which are digits (leading_digits).
inline std::uint32_t leading_digits_value(const char* p, unsigned count) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // The digits moved to the top of the word, zeros below them: the same value in eight digits.
    if (count < 8) w = (w << (8 * (8 - count))) | (0x3030303030303030ull >> (8 * count));
    return eight_digits_word_value(w);
}

// 10^k for the counts of digits that one look reads.
inline constexpr std::uint64_t kDigitScales[9] = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};

} // namespace quarn_json::detail
