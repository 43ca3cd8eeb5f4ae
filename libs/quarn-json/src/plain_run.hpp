#pragma once
// The scan shared by the string reader and the string writer: past the bytes that a JSON string
// holds as they are, sixteen at a time where the machine has SSE2 (every x86-64), else eight.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn_json::detail {

// Past the bytes from `pos` on that are plain string content: stops at the first quotation
// mark, reverse solidus or control character, and with `stop_at_non_ascii` at the first byte
// above 0x7F too; at the end of the text when there is none. (Without SSE2, on a big-endian
// machine, it may stop early, at a plain byte: callers go on byte by byte.)
inline std::size_t plain_run_end(std::string_view text, std::size_t pos, bool stop_at_non_ascii) {
    const char* const p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    // A bit for each of the sixteen bytes that stops the run.
    auto stops = [&](__m128i v) {
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        // Compared as signed bytes, those above 0x7F are below the space too.
        __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(' '));
        if (!stop_at_non_ascii) low = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), low);
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(marks, low)));
    };
    auto load = [](const char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    while (pos + 16 <= n) {
        if (const unsigned stop = stops(load(p + pos))) return pos + std::countr_zero(stop);
        pos += 16;
    }
    if (pos >= n) return n;
    if (n >= 16) {
        // The last sixteen bytes, overlapping what was scanned already: the bytes before `pos`
        // are masked out.
        const std::size_t at = n - 16;
        const unsigned stop = stops(load(p + at)) >> (pos - at);
        return stop ? pos + std::countr_zero(stop) : n;
    }
    // A short text: its bytes filled up with spaces (plain content).
    char tail[16];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, p + pos, n - pos);
    const unsigned stop = stops(load(tail));
    return stop ? pos + std::countr_zero(stop) : n;
#else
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
    while (pos + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + pos, sizeof w);
        if (const std::uint64_t stop = stops(w)) {
            if constexpr (std::endian::native == std::endian::little) return pos + first(stop);
            break;
        }
        pos += 8;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The last few bytes in one word, filled up with spaces (plain content).
        if (pos < n) {
            std::uint64_t w = kOnes * ' ';
            std::memcpy(&w, p + pos, n - pos);
            if (const std::uint64_t stop = stops(w)) return pos + first(stop);
        }
        return n;
    }
    return pos;
#endif
}

} // namespace quarn_json::detail
