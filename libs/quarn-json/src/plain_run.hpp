#pragma once
// The scan shared by the string reader and the string writer: past the bytes that a JSON string
// holds as they are, sixteen at a time where the machine has SSE2 (every x86-64), else eight; the
// writer copies them on the way.
#include "lanes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn_json::detail {

#if defined(__SSE2__)
// A bit for each of the sixteen bytes that stops a plain run.
// Inlined: a call for each sixteen bytes cost the reader more than the compares.
[[gnu::always_inline]] inline unsigned plain_run_stops(__m128i v, bool stop_at_non_ascii) {
    const __m128i marks =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    // Compared as signed bytes, those above 0x7F are below the space too.
    __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(' '));
    if (!stop_at_non_ascii) low = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), low);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(marks, low)));
}

// plain_run_end over a text of fewer than sixteen bytes from `pos` on (`start` is where the
// caller's run, and so its copy, began): two halves of eight (or four) bytes that may overlap,
// side by side in one block, else byte by byte. Kept apart, as it is the writer's common case
// (most keys are short) and the reader's rare one (the end of a text).
[[gnu::noinline]] inline std::size_t short_run_end(const char* p, std::size_t start,
                                                   std::size_t pos, std::size_t n,
                                                   bool stop_at_non_ascii, char* copy_to) {
    auto halves = [&]<std::size_t kHalf>() {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, p + pos, kHalf);
        std::memcpy(&high, p + n - kHalf, kHalf);
        if (copy_to) {
            std::memcpy(copy_to + (pos - start), &low, kHalf);
            std::memcpy(copy_to + (n - kHalf - start), &high, kHalf);
        }
        if constexpr (kHalf == 4) {
            low |= high << 32;
            high = 0x2020202020202020ull; // spaces: plain content
        }
        const unsigned stop = plain_run_stops(
            _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)),
            stop_at_non_ascii);
        const unsigned low_stop = stop & ((1u << kHalf) - 1);
        if (low_stop) return pos + std::countr_zero(low_stop);
        if (stop) return n - kHalf + std::countr_zero(stop >> kHalf);
        return n;
    };
    if (n - pos >= 8) return halves.template operator()<8>();
    if (n - pos >= 4) return halves.template operator()<4>();
    for (; pos < n; ++pos) {
        const auto c = static_cast<unsigned char>(p[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return pos;
        if (copy_to) copy_to[pos - start] = static_cast<char>(c);
    }
    return n;
}
#endif

// Past the bytes from `pos` on that are plain string content: stops at the first quotation
// mark, reverse solidus or control character, and with `stop_at_non_ascii` at the first byte
// above 0x7F too; at the end of the text when there is none. (Without SSE2, on a big-endian
// machine, it may stop early, at a plain byte: callers go on byte by byte.)
//
// With `copy_to` it also puts the bytes it passes there, as the writer wants them; it may put the
// bytes past the stop too, up to the text's end (room that the string's written text takes
// anyway).
[[gnu::always_inline]] inline std::size_t plain_run_end(std::string_view text, std::size_t pos,
                                                        bool stop_at_non_ascii,
                                                        char* copy_to = nullptr) {
    const char* const p = text.data();
    const std::size_t n = text.size();
    const std::size_t start = pos;
#if defined(__SSE2__)
    // The sixteen bytes from `at` on, copied to where they go.
    auto load = [&](std::size_t at) __attribute__((always_inline)) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        if (copy_to) _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to + (at - start)), v);
        return v;
    };
    while (pos + 16 <= n) {
        if (const unsigned stop = plain_run_stops(load(pos), stop_at_non_ascii))
            return pos + std::countr_zero(stop);
        pos += 16;
    }
    if (pos >= n) return n;
    if (n - start < 16) return short_run_end(p, start, pos, n, stop_at_non_ascii, copy_to);
    // The last sixteen bytes, overlapping what was scanned (and put) already: the bytes before
    // `pos` are masked out.
    const std::size_t at = n - 16;
    const unsigned stop = plain_run_stops(load(at), stop_at_non_ascii) >> (pos - at);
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
    auto end = [&](std::size_t stop) {
        if (copy_to) std::memcpy(copy_to, p + start, stop - start);
        return stop;
    };
    while (pos + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + pos, sizeof w);
        if (const std::uint64_t stop = stops(w)) {
            if constexpr (std::endian::native == std::endian::little) return end(pos + first(stop));
            break;
        }
        pos += 8;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The last few bytes in one word, filled up with spaces (plain content).
        if (pos < n) {
            std::uint64_t w = kOnes * ' ';
            std::memcpy(&w, p + pos, n - pos);
            if (const std::uint64_t stop = stops(w)) return end(pos + first(stop));
        }
        return end(n);
    }
    return end(pos);
#endif
}

// plain_run_end as the reader takes strings (stopping at non-ASCII, nothing copied), a look as wide
// as the unit: the same position from every unit.
inline std::size_t reader_run_end(lanes::Sse2, std::string_view text, std::size_t pos) {
    return plain_run_end(text, pos, true);
}

#if defined(__x86_64__)
// Thirty-two bytes at a look; a text of fewer than thirty-two bytes goes to the sixteen-byte scan.
[[gnu::target("avx2")]] inline std::size_t reader_run_end(lanes::Avx2, std::string_view text,
                                                          std::size_t pos) {
    const char* const p = text.data();
    const std::size_t n = text.size();
    auto stops = [p](std::size_t at) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        const __m256i marks = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                              _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
        // Compared as signed bytes, those above 0x7F are below the space too.
        const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(' '), v);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(marks, low)));
    };
    while (pos + 32 <= n) {
        if (const std::uint32_t stop = stops(pos)) return pos + std::countr_zero(stop);
        pos += 32;
    }
    if (pos >= n) return n;
    if (n < 32) return plain_run_end(text, pos, true);
    // The last thirty-two bytes, overlapping what was scanned: the bytes before `pos` masked out.
    const std::size_t at = n - 32;
    const std::uint32_t stop = stops(at) >> (pos - at);
    return stop ? pos + std::countr_zero(stop) : n;
}

// Sixty-four bytes at a look; the rest of the text, fewer than sixty-four bytes, in one masked look
// (the bytes past the text are neither read nor counted).
[[gnu::target("avx512f,avx512bw")]] inline std::size_t
reader_run_end(lanes::Avx512, std::string_view text, std::size_t pos) {
    const char* const p = text.data();
    const std::size_t n = text.size();
    auto stops = [](__m512i v) __attribute__((target("avx512f,avx512bw"))) {
        return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
               _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
               _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(' '));
    };
    while (pos + 64 <= n) {
        const __mmask64 stop = stops(_mm512_loadu_si512(p + pos));
        if (stop) return pos + static_cast<std::size_t>(std::countr_zero(stop));
        pos += 64;
    }
    if (pos >= n) return n;
    const __mmask64 inside = (std::uint64_t{1} << (n - pos)) - 1;
    const __mmask64 stop = stops(_mm512_maskz_loadu_epi8(inside, p + pos)) & inside;
    return stop ? pos + static_cast<std::size_t>(std::countr_zero(stop)) : n;
}
#endif

} // namespace quarn_json::detail
