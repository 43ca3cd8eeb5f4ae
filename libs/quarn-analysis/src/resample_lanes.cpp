#include "resample_lanes.hpp"
#include "quarn_analysis/resample.hpp"

#include "quarn_json/vector_width.hpp"
#include "widths.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <immintrin.h>

namespace quarn_analysis::resample {
namespace {

// A block of halving outputs side by side (16, 32 or 64, in N vectors of W): lane r sums first[r] *
// w[0] + second[r] * w[1] + first[r + 1] * w[2] + ... in ascending tap order, each product and sum
// rounded on its own (the library is built without contraction), so every vector width gives the
// same bits. Eight independent sums per tap keep the adders busy; wider vectors make more outputs
// per tap.
using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));

template <class V, int N>
[[gnu::always_inline]] inline void lanes_of(const double* first, const double* second,
                                            const double* w, std::int64_t taps, double* out) {
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(double));
    V a[N];
#pragma GCC unroll 8
    for (int r = 0; r < N; ++r)
        a[r] = V{};
    // Tap t reads the array of its parity at t / 2: even taps `first`, odd ones `second`. The
    // loops over the sums are unrolled so that the sums stay in registers: kept in memory, each
    // tap waited on a store and a load per sum.
    std::int64_t t = 0;
    for (; t < taps; ++t) {
        const double* base = (t % 2 == 0 ? first : second) + t / 2;
        const double wt = w[t];
#pragma GCC unroll 8
        for (int r = 0; r < N; ++r) {
            V v;
            __builtin_memcpy(&v, base + r * W, sizeof v);
            a[r] += v * wt;
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < N; ++r)
        __builtin_memcpy(out + r * W, &a[r], sizeof a[r]);
}

void lanes_sse2(const double* f, const double* s, const double* w, std::int64_t n, double* o) {
    lanes_of<V2, 8>(f, s, w, n, o);
}
[[gnu::target("avx2")]] void lanes_avx2(const double* f, const double* s, const double* w,
                                        std::int64_t n, double* o) {
    lanes_of<V4, 8>(f, s, w, n, o);
}
[[gnu::target("avx512f")]] void lanes_avx512(const double* f, const double* s, const double* w,
                                             std::int64_t n, double* o) {
    lanes_of<V8, 8>(f, s, w, n, o);
}

Lanes lanes_of_width(int width) {
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 8 && allows(Unit::Avx512)) return {&lanes_avx512, 64};
    if (width == 4 && allows(Unit::Avx2)) return {&lanes_avx2, 32};
    if (width == 2) return {&lanes_sse2, 16};
    return {};
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<int>& chosen_width() {
    static std::atomic<int> chosen = [] {
        for (int width : {8, 4})
            if (lanes_of_width(width).fn != nullptr) return width;
        return 2;
    }();
    return chosen;
}

} // namespace

Lanes halving_lanes() {
    return lanes_of_width(chosen_width().load(std::memory_order_relaxed));
}

namespace {

// One side of c: inputs first..first + n - 1, their pairs from `at` on, backwards (before c) or
// forwards, all at the fraction f.
struct WideSide {
    std::int64_t at = 0, first = 0, n = 0;
    double f = 0;
    bool before = false;
};

// The side over inputs k0..k1 whose first lies 512 times m0 from c.
WideSide wide_side(const WideBlock& b, double k0, double k1, double m0, bool before) {
    WideSide side;
    if (!(k0 <= k1)) return side;
    const double o0 = std::floor(m0);
    side.f = m0 - o0;
    const auto o = static_cast<std::int64_t>(o0);
    side.at = ((o % 512) * b.columns + o / 512) * 2;
    side.first = static_cast<std::int64_t>(k0);
    side.n = static_cast<std::int64_t>(k1) - side.first + 1;
    side.before = before;
    return side;
}

// Both sides of lane r's output: before c (and at it) the distance falls by one per input, after
// it it grows.
template <class Weights> void wide_lane(const WideBlock& b, std::size_t r, Weights weights) {
    const double c = b.c[r], lo = b.lo[r], hi = b.hi[r];
    if (!(lo <= hi)) return;
    double* w = b.lane_w + static_cast<std::int64_t>(r) * b.stride;
    const double F = std::floor(c);
    weights(w, wide_side(b, lo, std::min(F, hi), (c - lo) * 512.0, true));
    const double right_from = std::max(F + 1.0, lo);
    weights(w, wide_side(b, right_from, hi, (right_from - c) * 512.0, false));
}

template <bool Before>
[[gnu::target("avx512f"), gnu::always_inline]] inline void
wide_weights8_side(const WideBlock& b, double* w, const WideSide& s) {
    const __m512d fv = _mm512_set1_pd(s.f), gv = _mm512_set1_pd(1.0 - s.f);
    const __m512i even = Before ? _mm512_set_epi64(0, 2, 4, 6, 8, 10, 12, 14)
                                : _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = Before ? _mm512_set_epi64(1, 3, 5, 7, 9, 11, 13, 15)
                               : _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    double* out = w + (s.first - b.k_first);
    for (std::int64_t t = 0; t < s.n; t += 8) {
        const double* p = b.pairs + (Before ? s.at - 2 * t - 14 : s.at + 2 * t);
        const __m512d u = _mm512_loadu_pd(p), v = _mm512_loadu_pd(p + 8);
        const __m512d t0 = _mm512_permutex2var_pd(u, even, v);
        const __m512d t1 = _mm512_permutex2var_pd(u, odd, v);
        _mm512_storeu_pd(out + t, _mm512_add_pd(_mm512_mul_pd(t0, gv), _mm512_mul_pd(t1, fv)));
    }
}

[[gnu::target("avx512f")]] void wide_weights8(const WideBlock& b, double* w, const WideSide& s) {
    if (s.before)
        wide_weights8_side<true>(b, w, s);
    else
        wide_weights8_side<false>(b, w, s);
}

[[gnu::target("avx512f")]] void direct_wide8(const WideBlock& b) {
    for (std::size_t r = 0; r < 8; ++r)
        wide_lane(b, r, [&](double* w, const WideSide& s) { wide_weights8(b, w, s); });
    const __m512d lov = _mm512_loadu_pd(b.lo), hiv = _mm512_loadu_pd(b.hi);
    // The three steps of the 8 x 8 transpose: pairs of rows, then fours, then all eight.
    const __m512i lo1 = _mm512_set_epi64(14, 6, 12, 4, 10, 2, 8, 0);
    const __m512i hi1 = _mm512_set_epi64(15, 7, 13, 5, 11, 3, 9, 1);
    const __m512i lo2 = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i hi2 = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    const __m512i lo3 = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i hi3 = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    __m512d acc = _mm512_setzero_pd();
    for (std::int64_t k = b.k_first; k <= b.k_last; k += 8) {
        const double* rows = b.lane_w + (k - b.k_first);
        __m512d a[8], s[8], col[8];
        for (int r = 0; r < 8; ++r)
            a[r] = _mm512_loadu_pd(rows + r * b.stride);
        for (int r = 0; r < 8; r += 2) {
            s[r] = _mm512_permutex2var_pd(a[r], lo1, a[r + 1]);
            s[r + 1] = _mm512_permutex2var_pd(a[r], hi1, a[r + 1]);
        }
        // s[0]: inputs 0 2 4 6 of rows 0, 1; s[1]: 1 3 5 7 of rows 0, 1; s[2], s[3] rows 2, 3 ...
        for (int q = 0; q < 2; ++q) {
            a[q] = _mm512_permutex2var_pd(s[q], lo2, s[q + 2]);     // 0 4 (1 5) of rows 0-3
            a[q + 2] = _mm512_permutex2var_pd(s[q], hi2, s[q + 2]); // 2 6 (3 7)
            a[q + 4] = _mm512_permutex2var_pd(s[q + 4], lo2, s[q + 6]);
            a[q + 6] = _mm512_permutex2var_pd(s[q + 4], hi2, s[q + 6]);
        }
        // a[0]: 0 4, a[1]: 1 5, a[2]: 2 6, a[3]: 3 7 of rows 0-3; a[4..7] the same of rows 4-7.
        for (int q = 0; q < 4; ++q) {
            col[q] = _mm512_permutex2var_pd(a[q], lo3, a[q + 4]);
            col[q + 4] = _mm512_permutex2var_pd(a[q], hi3, a[q + 4]);
        }
        const std::int64_t n = std::min<std::int64_t>(8, b.k_last - k + 1);
        if (n == 8 && k >= b.all_from && k + 7 <= b.all_to) {
            for (int j = 0; j < 8; ++j)
                acc = _mm512_add_pd(
                    acc, _mm512_mul_pd(_mm512_set1_pd(static_cast<double>(b.x[k + j])), col[j]));
            continue;
        }
        for (std::int64_t j = 0; j < n; ++j) {
            const __m512d p =
                _mm512_mul_pd(_mm512_set1_pd(static_cast<double>(b.x[k + j])), col[j]);
            const __m512d kv = _mm512_set1_pd(static_cast<double>(k + j));
            const __mmask8 in =
                _mm512_cmp_pd_mask(kv, lov, _CMP_GE_OQ) & _mm512_cmp_pd_mask(kv, hiv, _CMP_LE_OQ);
            acc = _mm512_mask_add_pd(acc, in, acc, p);
        }
    }
    _mm512_storeu_pd(b.out, acc);
}

template <bool Before>
[[gnu::target("avx2"), gnu::always_inline]] inline void
wide_weights4_side(const WideBlock& b, double* w, const WideSide& s) {
    const __m256d fv = _mm256_set1_pd(s.f), gv = _mm256_set1_pd(1.0 - s.f);
    double* out = w + (s.first - b.k_first);
    for (std::int64_t t = 0; t < s.n; t += 4) {
        const double* p = b.pairs + (Before ? s.at - 2 * t - 6 : s.at + 2 * t);
        const __m256d u = _mm256_loadu_pd(p), v = _mm256_loadu_pd(p + 4);
        // The unpacks give the pairs in the order 0 2 1 3 of the block; backwards 3 1 2 0.
        constexpr int order = Before ? 0x27 : 0xd8;
        const __m256d t0 = _mm256_permute4x64_pd(_mm256_unpacklo_pd(u, v), order);
        const __m256d t1 = _mm256_permute4x64_pd(_mm256_unpackhi_pd(u, v), order);
        _mm256_storeu_pd(out + t, _mm256_add_pd(_mm256_mul_pd(t0, gv), _mm256_mul_pd(t1, fv)));
    }
}

[[gnu::target("avx2")]] void wide_weights4(const WideBlock& b, double* w, const WideSide& s) {
    if (s.before)
        wide_weights4_side<true>(b, w, s);
    else
        wide_weights4_side<false>(b, w, s);
}

[[gnu::target("avx2")]] void direct_wide4(const WideBlock& b) {
    for (std::size_t r = 0; r < 4; ++r)
        wide_lane(b, r, [&](double* w, const WideSide& s) { wide_weights4(b, w, s); });
    const __m256d lov = _mm256_loadu_pd(b.lo), hiv = _mm256_loadu_pd(b.hi);
    __m256d acc = _mm256_setzero_pd();
    for (std::int64_t k = b.k_first; k <= b.k_last; k += 4) {
        const double* rows = b.lane_w + (k - b.k_first);
        const __m256d a0 = _mm256_loadu_pd(rows), a1 = _mm256_loadu_pd(rows + b.stride),
                      a2 = _mm256_loadu_pd(rows + 2 * b.stride),
                      a3 = _mm256_loadu_pd(rows + 3 * b.stride);
        const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1),
                      t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
        const __m256d col[4] = {
            _mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
            _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
        const std::int64_t n = std::min<std::int64_t>(4, b.k_last - k + 1);
        if (n == 4 && k >= b.all_from && k + 3 <= b.all_to) {
            for (int j = 0; j < 4; ++j)
                acc = _mm256_add_pd(
                    acc, _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(b.x[k + j])), col[j]));
            continue;
        }
        for (std::int64_t j = 0; j < n; ++j) {
            const __m256d sum = _mm256_add_pd(
                acc, _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(b.x[k + j])), col[j]));
            const __m256d kv = _mm256_set1_pd(static_cast<double>(k + j));
            const __m256d in = _mm256_and_pd(_mm256_cmp_pd(kv, lov, _CMP_GE_OQ),
                                             _mm256_cmp_pd(kv, hiv, _CMP_LE_OQ));
            acc = _mm256_blendv_pd(acc, sum, in);
        }
    }
    _mm256_storeu_pd(b.out, acc);
}

} // namespace

DirectLanes direct_lanes() {
    switch (chosen_width().load(std::memory_order_relaxed)) {
    case 8:
        return {&direct_wide8, 8};
    case 4:
        return {&direct_wide4, 4};
    default:
        return {};
    }
}

namespace {

// The eight partial sums of one output over its taps, a whole number of groups of eight (the
// weights past a window are zeros), then the fixed tree. Written with the instructions
// themselves: the compiler split the generic vectors' loads into halves and inserts, twice the
// instructions of the sums.
[[gnu::always_inline]] inline float tree_of(const double* lane) {
    return static_cast<float>(((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                              ((lane[4] + lane[5]) + (lane[6] + lane[7])));
}

[[gnu::always_inline]] inline float phase_output_sse2(const double* x, const double* w,
                                                      std::int64_t count) {
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::int64_t t = 0; t < count; t += 8) {
        a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_loadu_pd(x + t), _mm_loadu_pd(w + t)));
        a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_loadu_pd(x + t + 2), _mm_loadu_pd(w + t + 2)));
        a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_loadu_pd(x + t + 4), _mm_loadu_pd(w + t + 4)));
        a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_loadu_pd(x + t + 6), _mm_loadu_pd(w + t + 6)));
    }
    double lane[8];
    _mm_storeu_pd(lane, a0);
    _mm_storeu_pd(lane + 2, a1);
    _mm_storeu_pd(lane + 4, a2);
    _mm_storeu_pd(lane + 6, a3);
    return tree_of(lane);
}

// The tree of one output's two vectors of sums, in its order: (l0 + l1, l4 + l5, l2 + l3,
// l6 + l7), then the pairs of those.
[[gnu::target("avx2"), gnu::always_inline]] inline float tree_avx2(__m256d a0, __m256d a1) {
    const __m256d h = _mm256_hadd_pd(a0, a1);
    const __m128d q = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
    return static_cast<float>(_mm_cvtsd_f64(_mm_add_sd(q, _mm_unpackhi_pd(q, q))));
}

[[gnu::target("avx2"), gnu::always_inline]] inline float
phase_output_avx2(const double* x, const double* w, std::int64_t count) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0;
    for (std::int64_t t = 0; t < count; t += 8) {
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x + t), _mm256_loadu_pd(w + t)));
        a1 = _mm256_add_pd(a1,
                           _mm256_mul_pd(_mm256_loadu_pd(x + t + 4), _mm256_loadu_pd(w + t + 4)));
    }
    return tree_avx2(a0, a1);
}

[[gnu::target("avx512f"), gnu::always_inline]] inline float
phase_output_avx512(const double* x, const double* w, std::int64_t count) {
    __m512d a = _mm512_setzero_pd();
    for (std::int64_t t = 0; t < count; t += 8)
        a = _mm512_add_pd(a, _mm512_mul_pd(_mm512_loadu_pd(x + t), _mm512_loadu_pd(w + t)));
    double lane[8];
    _mm512_storeu_pd(lane, a);
    return tree_of(lane);
}

// Phase by phase, the outputs of that phase in every period of the block: the phase's weights
// are read once for all of them (all phases' weights are some 90 KB from 48 kHz, more than the
// first-level cache, and were read again for every output), and the periods' inputs stay in it.
#define QUARN_PHASE_BLOCK(output)                                                                  \
    for (std::size_t q = 0; q < b.n; ++q) {                                                        \
        const double* x = b.x + b.k0[q];                                                           \
        const double* w = b.w + b.row[q];                                                          \
        for (std::size_t p = 0; p < b.periods; ++p)                                                \
            b.out[p * b.stride + q] =                                                              \
                output(x + static_cast<std::int64_t>(p) * b.step, w, b.count[q]);                  \
    }

void phase_sse2(const PhaseBlock& b) {
    QUARN_PHASE_BLOCK(phase_output_sse2)
}

// Four periods' outputs of one phase side by side: each output's two sums still add its taps in
// order, the eight chains of additions overlap, and each vector of weights serves all four.
[[gnu::target("avx2"), gnu::always_inline]] inline void
phase_four_avx2(const double* x, std::int64_t step, const double* w, std::int64_t count, float* out,
                std::size_t stride) {
    const double *x0 = x, *x1 = x + step, *x2 = x + 2 * step, *x3 = x + 3 * step;
    __m256d a0 = _mm256_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
    for (std::int64_t t = 0; t < count; t += 8) {
        const __m256d u = _mm256_loadu_pd(w + t), v = _mm256_loadu_pd(w + t + 4);
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x0 + t), u));
        b0 = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_loadu_pd(x0 + t + 4), v));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(x1 + t), u));
        b1 = _mm256_add_pd(b1, _mm256_mul_pd(_mm256_loadu_pd(x1 + t + 4), v));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(x2 + t), u));
        b2 = _mm256_add_pd(b2, _mm256_mul_pd(_mm256_loadu_pd(x2 + t + 4), v));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(x3 + t), u));
        b3 = _mm256_add_pd(b3, _mm256_mul_pd(_mm256_loadu_pd(x3 + t + 4), v));
    }
    out[0] = tree_avx2(a0, b0);
    out[stride] = tree_avx2(a1, b1);
    out[2 * stride] = tree_avx2(a2, b2);
    out[3 * stride] = tree_avx2(a3, b3);
}

[[gnu::target("avx2")]] void phase_avx2(const PhaseBlock& b) {
    for (std::size_t q = 0; q < b.n; ++q) {
        const double* x = b.x + b.k0[q];
        const double* w = b.w + b.row[q];
        std::size_t p = 0;
        for (; p + 4 <= b.periods; p += 4)
            phase_four_avx2(x + static_cast<std::int64_t>(p) * b.step, b.step, w, b.count[q],
                            b.out + p * b.stride + q, b.stride);
        for (; p < b.periods; ++p)
            b.out[p * b.stride + q] =
                phase_output_avx2(x + static_cast<std::int64_t>(p) * b.step, w, b.count[q]);
    }
}

[[gnu::target("avx512f")]] void phase_avx512(const PhaseBlock& b) {
    QUARN_PHASE_BLOCK(phase_output_avx512)
}
#undef QUARN_PHASE_BLOCK

} // namespace

PhaseFn phase_lanes() {
    switch (chosen_width().load(std::memory_order_relaxed)) {
    case 8:
        return &phase_avx512;
    case 4:
        return &phase_avx2;
    default:
        return &phase_sse2;
    }
}

namespace detail {

bool use_lane_width(int width) {
    return widths::choose(
        width, {8, 4, 2}, [](int w) { return lanes_of_width(w).fn; },
        [](int w, LanesFn) { chosen_width().store(w); });
}

} // namespace detail

} // namespace quarn_analysis::resample
