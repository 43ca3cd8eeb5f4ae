#pragma once
// The scan shared by the string reader and the string writer: past the bytes that a JSON string
// holds as they are, eight at a time.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarn_json::detail {

// Past the bytes from `pos` on that are plain string content: stops at the first quotation
// mark, reverse solidus or control character, and with `stop_at_non_ascii` at the first byte
// above 0x7F too; at the end of the text when there is none. (On a big-endian machine it may
// stop early, at a plain byte: callers go on byte by byte.)
inline std::size_t plain_run_end(std::string_view text, std::size_t pos, bool stop_at_non_ascii) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t high_mask = stop_at_non_ascii ? kHighs : 0;
    // Each test flags its first matching byte exactly (a borrow only runs upwards from a byte
    // that matches), so the lowest flag is the first stop.
    auto stops = [&](std::uint64_t w) {
        return ((w - kOnes * 0x20) & ~w & kHighs) | has_zero(w ^ (kOnes * '"')) |
               has_zero(w ^ (kOnes * '\\')) | (w & high_mask);
    };
    auto first = [](std::uint64_t stop) {
        return static_cast<std::size_t>(std::countr_zero(stop) / 8);
    };
    while (pos + 8 <= text.size()) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + pos, sizeof w);
        if (const std::uint64_t stop = stops(w)) {
            if constexpr (std::endian::native == std::endian::little) return pos + first(stop);
            break;
        }
        pos += 8;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The last few bytes in one word, filled up with spaces (plain content).
        if (pos < text.size()) {
            std::uint64_t w = kOnes * ' ';
            std::memcpy(&w, text.data() + pos, text.size() - pos);
            if (const std::uint64_t stop = stops(w)) return pos + first(stop);
        }
        return text.size();
    }
    return pos;
}

} // namespace quarn_json::detail
