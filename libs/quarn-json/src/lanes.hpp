#pragma once
// The vector units the reader's scans run on, as types: the reader's one pass is compiled once for
// each (text_take.cpp), and its scans (plain_run.hpp, whitespace.hpp) take the unit's width. Every
// width gives the same positions; the widest that the processor has and QUARN_MAX_VECTOR_WIDTH
// allows is taken. Not installed.
#include <cstddef>

namespace quarn_json::detail::lanes {

// Sixteen bytes at a look: SSE2, the base of every x86-64 processor (elsewhere the portable word
// at a time).
struct Sse2 {
    static constexpr std::size_t kBytes = 16;
};
// Thirty-two: AVX2.
struct Avx2 {
    static constexpr std::size_t kBytes = 32;
};
// Sixty-four: AVX-512 with its byte instructions (AVX512BW).
struct Avx512 {
    static constexpr std::size_t kBytes = 64;
};

} // namespace quarn_json::detail::lanes
