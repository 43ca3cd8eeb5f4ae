#pragma once
// JSON's whitespace, and the scan past it that the reader's token steps share. Not installed.
#include "lanes.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn_json::detail {

inline bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Above the space: not whitespace, and for text that is JSON the start of a token.
constexpr bool above_space(char c) {
    return static_cast<unsigned char>(c) > ' ';
}

// Past the whitespace from `pos` on.
[[gnu::always_inline]] inline std::size_t whitespace_end(const char* p, std::size_t pos,
                                                         std::size_t n) {
    // Most places have none: one look settles them. Most others have one space (after a colon).
    if (pos < n && above_space(p[pos])) return pos;
    if (pos + 1 < n && p[pos] == ' ' && above_space(p[pos + 1])) return pos + 1;
#if defined(__SSE2__)
    // Indented text: a line break and the next line's indentation, sixteen bytes at a look
    // rather than a branch for each byte whose count changes from line to line.
    while (pos + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
        const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
        if (other) return pos + static_cast<std::size_t>(std::countr_zero(other));
        pos += 16;
    }
#endif
    while (pos < n && is_ws(p[pos]))
        ++pos;
    return pos;
}

// whitespace_end with looks as wide as the unit: the same position from every unit.
inline std::size_t whitespace_end(lanes::Sse2, const char* p, std::size_t pos, std::size_t n) {
    return whitespace_end(p, pos, n);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline std::size_t whitespace_end(lanes::Avx2, const char* p,
                                                          std::size_t pos, std::size_t n) {
    if (pos < n && above_space(p[pos])) return pos;
    if (pos + 1 < n && p[pos] == ' ' && above_space(p[pos + 1])) return pos + 1;
    while (pos + 32 <= n) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + pos));
        const __m256i ws =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')),
                                            _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')),
                                            _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
        const std::uint32_t other = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(ws));
        if (other) return pos + static_cast<std::size_t>(std::countr_zero(other));
        pos += 32;
    }
    return whitespace_end(p, pos, n);
}

[[gnu::target("avx512f,avx512bw")]] inline std::size_t
whitespace_end(lanes::Avx512, const char* p, std::size_t pos, std::size_t n) {
    if (pos < n && above_space(p[pos])) return pos;
    if (pos + 1 < n && p[pos] == ' ' && above_space(p[pos + 1])) return pos + 1;
    while (pos < n) {
        // The rest of the text past sixty-four bytes is neither read nor counted.
        const std::size_t left = n - pos;
        const __mmask64 inside = left >= 64 ? ~__mmask64{0} : (std::uint64_t{1} << left) - 1;
        const __m512i v = _mm512_maskz_loadu_epi8(inside, p + pos);
        const __mmask64 ws = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' ')) |
                             _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')) |
                             _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\t')) |
                             _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r'));
        if (const __mmask64 other = ~ws & inside)
            return pos + static_cast<std::size_t>(std::countr_zero(other));
        if (left <= 64) return n;
        pos += 64;
    }
    return n;
}
#endif

// Whether a line break at `pos - 1` is followed by `indent` spaces and then a token: the
// indentation that a line of indented text had at the same place before (below sixteen spaces).
[[gnu::always_inline]] inline bool indented_as(const char* p, std::size_t pos, std::size_t n,
                                               std::uint16_t indent) {
#if defined(__SSE2__)
    if (indent >= 16 || n - pos < 16) return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const auto spaces =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    const unsigned want = (1u << indent) - 1;
    return (spaces & want) == want && above_space(p[pos + indent]);
#else
    (void)p;
    (void)pos;
    (void)n;
    (void)indent;
    return false;
#endif
}

// Past the whitespace from `pos` on, as whitespace_end finds it, where indented text has a line
// break and the indentation that `indent` holds (the last one seen at the same place), which it
// learns. The position after such a line follows from `indent` alone, so the reading after it need
// not wait for the scan of the indentation (whose look only confirms it): reading stays one long
// chain of dependent steps otherwise, each at the end of a line's scan.
template <class Lanes>
[[gnu::always_inline]] inline std::size_t line_end(Lanes lanes, const char* p, std::size_t pos,
                                                   std::size_t n, std::uint16_t& indent) {
    if (pos < n && above_space(p[pos])) return pos;
    if (pos < n && p[pos] == '\n' && indented_as(p, pos + 1, n, indent)) return pos + 1 + indent;
    const std::size_t end = whitespace_end(lanes, p, pos, n);
    if (pos < n && p[pos] == '\n') indent = static_cast<std::uint16_t>(end - pos - 1);
    return end;
}

} // namespace quarn_json::detail
