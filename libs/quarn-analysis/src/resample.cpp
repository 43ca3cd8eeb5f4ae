#include "quarn_analysis/resample.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_storage/huge_pages.hpp"
#include "widths.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

#include <immintrin.h>

namespace quarn_analysis::resample {

using round::to_count;

double bessel_i0(double z) {
    const double q = (z / 2.0) * (z / 2.0);
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 63; ++k) {
        term = term * q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

namespace {

// The kernel value at distance m / 512 input samples, as the table interpolates it.
inline double kernel_at(const std::vector<double>& table, double dist) {
    const double m = dist * 512.0;
    const double o = std::floor(m);
    const double f = m - o;
    const auto oi = static_cast<std::size_t>(o);
    return oi + 1 < table.size() ? table[oi] * (1.0 - f) + table[oi + 1] * f : 0.0;
}

// Tap weights of one output sample, by the phase of its position: for c >= the kernel width,
// c - k is exactly phase - (k - floor(c)), so outputs of equal phase share their weights bit for
// bit. Integer and half-integer steps (44100 <-> 22050 and the constant-Q halvings) have one or
// two phases; other ratios fall back to evaluating the table per tap.
struct PhaseWeights {
    std::uint64_t phase_bits = 0;
    std::int64_t first = 0; // first tap relative to floor(c)
    std::vector<double> w;
};

// The windowed sinc kernel of the cutoff (a Kaiser window, beta 9), tabulated 512 times per input
// sample out to `half` samples.
std::vector<double> kernel_table(double cutoff, double half) {
    const std::size_t L = to_count(std::ceil(half * 512.0)) + 2;
    std::vector<double> table(L);
    const double i0b = bessel_i0(9.0);
    for (std::size_t i = 0; i < L; ++i) {
        const double t = static_cast<double>(i) / 512.0;
        const double a = std::numbers::pi * cutoff * t;
        const double s = cutoff * t == 0.0 ? 1.0 : std::sin(a) / a;
        const double u = t / half;
        const double w = std::abs(u) >= 1.0 ? 0.0 : bessel_i0(9.0 * std::sqrt(1.0 - u * u)) / i0b;
        table[i] = cutoff * s * w;
    }
    return table;
}

// The table and the same values ordered by the position within an input sample: entry p + 512 j
// and its successor are the pair at (p * columns + j) * 2 of `by_position` (zeros past the end), so
// the taps of one output on one side of it, 512 entries apart, are read in order.
struct KernelTable {
    std::vector<double> values;
    std::vector<double> by_position; // after kPad zeros, and kPad more at the end
    std::size_t columns = 0;
    static constexpr std::size_t kPad = 16; // a vector's reach past either end of a row
};

KernelTable kernel_tables(double cutoff, double half) {
    KernelTable k;
    k.values = kernel_table(cutoff, half);
    const std::size_t size = k.values.size();
    k.columns = size / 512 + 1;
    k.by_position.assign(512 * k.columns * 2 + 2 * KernelTable::kPad, 0.0);
    // The last entry has no successor: its pair is zeros, the value kernel_at gives it.
    for (std::size_t o = 0; o + 1 < size; ++o) {
        const std::size_t at = KernelTable::kPad + ((o % 512) * k.columns + o / 512) * 2;
        k.by_position[at] = k.values[o];
        k.by_position[at + 1] = k.values[o + 1];
    }
    return k;
}

using Table = std::shared_ptr<const KernelTable>;

// The table follows from the cutoff alone (the half-width is 32 / cutoff), and a few ratios
// (44100 <-> 22050, the constant-Q halvings, a file's own rate) serve every call, so each table is
// built once per process: building one costs more than halving a minute of audio.
Table shared_kernel_table(double cutoff, double half) {
    static std::mutex lock;
    static std::vector<std::pair<std::uint64_t, Table>> tables;
    const auto key = std::bit_cast<std::uint64_t>(cutoff);
    {
        std::lock_guard held(lock);
        for (const auto& [k, t] : tables)
            if (k == key) return t;
    }
    auto built = std::make_shared<const KernelTable>(kernel_tables(cutoff, half));
    std::lock_guard held(lock);
    for (const auto& [k, t] : tables)
        if (k == key) return t;
    if (tables.size() >= 8) tables.erase(tables.begin()); // odd rates seen once or twice
    tables.emplace_back(key, built);
    return built;
}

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

using LanesFn = void (*)(const double*, const double*, const double*, std::int64_t, double*);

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

struct Lanes {
    LanesFn fn = nullptr;
    std::size_t outputs = 0; // N vectors of the width at once
};

Lanes lanes_of_width(int width) {
    __builtin_cpu_init();
    if (width == 8 && __builtin_cpu_supports("avx512f")) return {&lanes_avx512, 64};
    if (width == 4 && __builtin_cpu_supports("avx2")) return {&lanes_avx2, 32};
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

Lanes halving_lanes() {
    return lanes_of_width(chosen_width().load(std::memory_order_relaxed));
}

// Outputs whose phases do not repeat (48000 -> 44100 and most other ratios) each evaluate the
// table at every tap. W of them run side by side, lane r being output i + r.
//
// The weights: every c - k is exact (c and k are within the kernel's width of each other), so on
// either side of c the distances times 512 are one value plus multiples of 512: the same fraction
// at every tap of the side, and the table read 512 entries apart, which the position-major table
// lays side by side. Lane r's weights, W inputs at a time, go into its own row of `lane_w` (entry
// k - k_first). A chunk may run up to W - 1 entries past a side's end: the other side overwrites
// them, or they lie past the window, where the walk masks them.
//
// The walk: the inputs are walked once from the first lane's lowest tap to the last lane's
// highest, W inputs of the W rows turned into W vectors of the lanes' weights for one input each;
// each input is broadcast to every lane, and a lane adds the product only for the inputs in its
// own window [lo, hi]. Each lane thus makes the plain sum of direct() in ascending tap order, with
// the same roundings. Neighbouring outputs' windows start at most a step or two apart, so the walk
// is only a few inputs longer than one window; in its middle, where every lane is inside its
// window, no mask is needed.
struct WideBlock {
    const float* x = nullptr;
    const double* pairs = nullptr; // the position-major table, with 16 readable entries each side
    std::int64_t columns = 0;
    const double* c = nullptr;
    const double* lo = nullptr; // an empty window (lo > hi) adds nothing
    const double* hi = nullptr;
    std::int64_t k_first = 0, k_last = -1;  // the walk
    std::int64_t all_from = 0, all_to = -1; // where every lane is inside its window
    double* lane_w = nullptr;               // W rows of `stride`
    std::int64_t stride = 0;
    double* out = nullptr;
};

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

struct DirectLanes {
    void (*fn)(const WideBlock&) = nullptr;
    std::size_t outputs = 0;
};

// The side-by-side sums at the width chosen for the halving kernel; the portable width evaluates
// one output at a time.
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

// How one output is made: the weights of its phase over `taps` inputs from k0 (the first at weight
// j0), or without weights (pw null) by the table over the inputs lo..hi.
struct Plan {
    const PhaseWeights* pw = nullptr; // none: evaluate directly
    std::int64_t k0 = 0, j0 = 0, taps = 0;
    double c = 0, lo = 0, hi = 0;
};

// One signal's resampling: the kernel, the weights of the phases met so far, and the window of the
// input split by parity that the halving lanes read.
class Resampler {
public:
    Resampler(std::span<const float> x, std::uint32_t from, std::uint32_t to)
        : x_(x), ratio_(static_cast<double>(to) / static_cast<double>(from)),
          cutoff_(std::min(ratio_, 1.0) * 0.95), half_(32.0 / cutoff_),
          table_(shared_kernel_table(cutoff_, half_)),
          out_len_(to_count(std::ceil(static_cast<double>(x.size()) * ratio_))),
          step_(static_cast<double>(from) / static_cast<double>(to)),
          last_index_(static_cast<double>(x.size() - 1)), exact_from_(2.0 * half_ + 2.0),
          halving_(from == 2 * to), len_(static_cast<std::int64_t>(x.size())) {
        cache_.reserve(8); // pointers into the cache stay valid
    }

    std::vector<float> run() {
        std::vector<float> y;
        // A track's worth of output (some 20 MB at 22050 Hz for four minutes) on huge pages.
        y.reserve(out_len_);
        quarn_storage::memory::prefer_huge_pages(y.data(), out_len_ * sizeof(float));
        y.resize(out_len_);
        std::size_t i = 0;
        while (i < out_len_) {
            const Plan p = plan_of(i);
            if (halving_ && p.pw != nullptr && i + lanes_.outputs - 1 < out_len_ &&
                halving_block(i, p, y)) {
                i += lanes_.outputs;
                continue;
            }
            if (p.pw == nullptr) {
                if (direct_.outputs != 0) {
                    i += direct_block(i, y);
                    continue;
                }
                y[i] = static_cast<float>(direct(p.c, p.lo, p.hi));
                ++i;
                continue;
            }
            if (i + 3 < out_len_ && four_lanes(i, p, y)) {
                i += 4;
                continue;
            }
            const double* w = p.pw->w.data() + p.j0;
            const float* xs = x_.data() + p.k0;
            double acc = 0.0;
            for (std::int64_t t = 0; t < p.taps; ++t)
                acc += static_cast<double>(xs[t]) * w[t];
            y[i] = static_cast<float>(acc);
            ++i;
        }
        return y;
    }

private:
    // Halving the rate (step 2, the most common call) runs a block of outputs side by side: output
    // i + 1 reads the input two samples after output i, so with the even and odd samples in
    // separate arrays two neighbouring outputs read neighbouring values. Each output still keeps
    // its own sum in ascending tap order.
    // The parity arrays cover a window of the input that moves along with the outputs, so they
    // stay small and warm in the cache.
    static constexpr std::int64_t kWindow = 8192; // samples of each parity

    double direct(double c, double lo, double hi) const {
        double acc = 0.0;
        if (lo <= hi) {
            const auto k0 = static_cast<std::size_t>(lo), k1 = static_cast<std::size_t>(hi);
            for (std::size_t k = k0; k <= k1; ++k)
                acc += static_cast<double>(x_[k]) *
                       kernel_at(table_->values, std::abs(c - static_cast<double>(k)));
        }
        return acc;
    }

    // Up to the lanes' count of outputs from i by the table, side by side; returns how many.
    std::size_t direct_block(std::size_t i, std::vector<float>& y) {
        const std::size_t W = direct_.outputs, n = std::min(W, out_len_ - i);
        double c[8], lo[8], hi[8], acc[8];
        WideBlock b;
        b.k_first = std::numeric_limits<std::int64_t>::max();
        b.k_last = std::numeric_limits<std::int64_t>::min();
        b.all_from = 0;
        b.all_to = std::numeric_limits<std::int64_t>::max();
        for (std::size_t r = 0; r < W; ++r) {
            if (r < n) {
                c[r] = static_cast<double>(i + r) * step_;
                lo[r] = std::max(std::ceil(c[r] - half_), 0.0);
                hi[r] = std::min(std::floor(c[r] + half_), last_index_);
            } else { // past the end: an empty window
                c[r] = 0.0;
                lo[r] = 1.0;
                hi[r] = 0.0;
            }
            if (!(lo[r] <= hi[r])) {
                b.all_to = -1;
                continue;
            }
            const auto l = static_cast<std::int64_t>(lo[r]), h = static_cast<std::int64_t>(hi[r]);
            b.k_first = std::min(b.k_first, l);
            b.k_last = std::max(b.k_last, h);
            b.all_from = std::max(b.all_from, l);
            b.all_to = std::min(b.all_to, h);
        }
        if (b.k_first > b.k_last) { // no taps at all
            std::fill_n(y.begin() + static_cast<std::ptrdiff_t>(i), n, 0.0f);
            return n;
        }
        b.x = x_.data();
        b.pairs = table_->by_position.data() + KernelTable::kPad;
        b.columns = static_cast<std::int64_t>(table_->columns);
        b.c = c;
        b.lo = lo;
        b.hi = hi;
        // Room for a chunk past the last input; entries outside a lane's window keep whatever
        // they held, as the walk masks them out.
        b.stride = (b.k_last - b.k_first + 1 + 7) / 8 * 8 + 8;
        const auto need = static_cast<std::size_t>(b.stride) * W;
        if (weights_.size() < need) weights_.resize(need);
        b.lane_w = weights_.data();
        b.out = acc;
        direct_.fn(b);
        for (std::size_t r = 0; r < n; ++r)
            y[i + r] = static_cast<float>(acc[r]);
        return n;
    }

    Plan plan_of(std::size_t i) {
        Plan p;
        p.c = static_cast<double>(i) * step_;
        p.lo = std::max(std::ceil(p.c - half_), 0.0);
        p.hi = std::min(std::floor(p.c + half_), last_index_);
        if (p.c < exact_from_ || !(p.lo <= p.hi) || p.hi - p.lo > 4.0 * half_) return p;
        const double F = std::floor(p.c);
        const double phase = p.c - F;
        const auto bits = std::bit_cast<std::uint64_t>(phase);
        const PhaseWeights* pw = nullptr;
        for (const auto& e : cache_)
            if (e.phase_bits == bits) {
                pw = &e;
                break;
            }
        if (pw == nullptr) {
            if (cache_.size() >= 8) return p;
            PhaseWeights e;
            e.phase_bits = bits;
            e.first = static_cast<std::int64_t>(std::ceil(phase - half_) - 1.0);
            const auto count = static_cast<std::size_t>(2.0 * half_) + 4;
            e.w.resize(count);
            for (std::size_t j = 0; j < count; ++j) {
                const double off = static_cast<double>(e.first + static_cast<std::int64_t>(j));
                e.w[j] = kernel_at(table_->values, std::abs(phase - off));
            }
            cache_.push_back(std::move(e));
            pw = &cache_.back();
        }
        const auto base = static_cast<std::int64_t>(F);
        const auto k0 = static_cast<std::int64_t>(p.lo), k1 = static_cast<std::int64_t>(p.hi);
        const std::int64_t j0 = k0 - base - pw->first;
        const std::int64_t j1 = k1 - base - pw->first;
        if (j0 < 0 || j1 >= static_cast<std::int64_t>(pw->w.size())) return p;
        p.pw = pw;
        p.k0 = k0;
        p.j0 = j0;
        p.taps = k1 - k0 + 1;
        return p;
    }

    void cover(std::int64_t k_first, std::int64_t k_last) {
        if (window_start_ >= 0 && k_first >= window_start_ && k_last < window_start_ + 2 * kWindow)
            return;
        window_start_ = k_first - k_first % 2;
        even_.resize(kWindow);
        odd_.resize(kWindow);
        // Pairs inside the signal first, without a test per sample; past its end, zeros.
        const std::int64_t pairs = std::clamp<std::int64_t>((len_ - window_start_) / 2, 0, kWindow);
        const float* x = x_.data() + window_start_;
        for (std::int64_t q = 0; q < pairs; ++q) {
            even_[static_cast<std::size_t>(q)] = static_cast<double>(x[2 * q]);
            odd_[static_cast<std::size_t>(q)] = static_cast<double>(x[2 * q + 1]);
        }
        for (std::int64_t q = pairs; q < kWindow; ++q) {
            const std::int64_t e = window_start_ + 2 * q;
            even_[static_cast<std::size_t>(q)] =
                e < len_ ? static_cast<double>(x_[static_cast<std::size_t>(e)]) : 0.0;
            odd_[static_cast<std::size_t>(q)] = 0.0;
        }
    }

    // A block of outputs from i at once, when they share their weights and read inputs two apart.
    bool halving_block(std::size_t i, const Plan& p, std::vector<float>& y) {
        const std::size_t L = lanes_.outputs;
        const Plan q = plan_of(i + L - 1);
        if (!(q.pw == p.pw && q.j0 == p.j0 && q.taps == p.taps &&
              q.k0 == p.k0 + 2 * static_cast<std::int64_t>(L - 1)))
            return false;
        const double* w = p.pw->w.data() + p.j0;
        // Tap t reads the array of k0 + t's parity; the two arrays alternate.
        cover(p.k0, q.k0 + p.taps - 1);
        const std::int64_t rel = p.k0 - window_start_;
        const double* first = (rel % 2 == 0 ? even_.data() : odd_.data()) + rel / 2;
        const double* second = (rel % 2 == 0 ? odd_.data() : even_.data()) + rel / 2;
        if (rel % 2 != 0) ++second; // (rel + 1) / 2 for odd rel
        double acc[64];
        lanes_.fn(first, second, w, p.taps, acc);
        for (std::size_t r = 0; r < L; ++r)
            y[i + r] = static_cast<float>(acc[r]);
        return true;
    }

    // Four outputs that share weights and tap count run side by side: each keeps its own
    // ascending sum, only the independent chains overlap.
    bool four_lanes(std::size_t i, const Plan& p, std::vector<float>& y) {
        const Plan q1 = plan_of(i + 1), q2 = plan_of(i + 2), q3 = plan_of(i + 3);
        const bool same = q1.pw == p.pw && q2.pw == p.pw && q3.pw == p.pw && q1.j0 == p.j0 &&
                          q2.j0 == p.j0 && q3.j0 == p.j0 && q1.taps == p.taps &&
                          q2.taps == p.taps && q3.taps == p.taps;
        if (!same) return false;
        const double* w = p.pw->w.data() + p.j0;
        const float* x0 = x_.data() + p.k0;
        const float* x1 = x_.data() + q1.k0;
        const float* x2 = x_.data() + q2.k0;
        const float* x3 = x_.data() + q3.k0;
        // Lane r is output i + r; the vector product and sum round like the scalar ones.
        V4 acc{0.0, 0.0, 0.0, 0.0};
        for (std::int64_t t = 0; t < p.taps; ++t) {
            const V4 xv{static_cast<double>(x0[t]), static_cast<double>(x1[t]),
                        static_cast<double>(x2[t]), static_cast<double>(x3[t])};
            acc += xv * w[t];
        }
        y[i] = static_cast<float>(acc[0]);
        y[i + 1] = static_cast<float>(acc[1]);
        y[i + 2] = static_cast<float>(acc[2]);
        y[i + 3] = static_cast<float>(acc[3]);
        return true;
    }

    std::span<const float> x_;
    double ratio_;
    double cutoff_;
    double half_;
    Table table_;
    std::size_t out_len_;
    double step_;
    double last_index_;
    double exact_from_;
    bool halving_;
    std::int64_t len_;
    std::vector<PhaseWeights> cache_;
    Lanes lanes_ = halving_lanes();
    DirectLanes direct_ = direct_lanes();
    std::vector<double> even_, odd_;
    std::vector<double> weights_;    // a block's weights, a row per lane
    std::int64_t window_start_ = -1; // an even input index
};

} // namespace

std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
    if (from == to || x.empty()) return {x.begin(), x.end()};
    return Resampler(x, from, to).run();
}

std::vector<float> resample_excerpt(std::span<const float> x, std::span<const float> halved,
                                    std::size_t a, std::size_t n, std::uint32_t from,
                                    std::uint32_t to) {
    a = std::min(a, x.size());
    n = std::min(n, x.size() - a);
    const auto excerpt = x.subspan(a, n);
    // Output j of the excerpt sits at input a + 2j, where output a/2 + j of the whole does; when
    // none of its taps is cut off by either signal's ends, the two are the same sum.
    const double half = 32.0 / (0.5 * 0.95);
    auto margin = static_cast<std::size_t>(std::ceil(half)) + 2;
    margin += margin % 2;
    if (from != 2 * to || a % 2 != 0 || halved.size() != (x.size() + 1) / 2 || n < 4 * margin)
        return resample(excerpt, from, to);
    const std::size_t out_len = (n + 1) / 2;
    const std::size_t inner_first = margin / 2;          // 2j >= margin
    const std::size_t inner_last = (n - 1 - margin) / 2; // 2j + margin <= n - 1
    std::vector<float> y(out_len);
    const auto head = resample(excerpt.first(std::min(n, 2 * inner_first + margin + 2)), from, to);
    std::copy_n(head.begin(), inner_first, y.begin());
    std::copy(halved.begin() + static_cast<std::ptrdiff_t>(a / 2 + inner_first),
              halved.begin() + static_cast<std::ptrdiff_t>(a / 2 + inner_last + 1),
              y.begin() + static_cast<std::ptrdiff_t>(inner_first));
    const std::size_t s = 2 * (inner_last + 1) - margin; // even, so the phases stay aligned
    const auto tail = resample(excerpt.subspan(s), from, to);
    for (std::size_t j = inner_last + 1; j < out_len; ++j)
        y[j] = tail[j - s / 2];
    return y;
}

namespace detail {

bool use_lane_width(int width) {
    return widths::choose(
        width, {8, 4, 2}, [](int w) { return lanes_of_width(w).fn; },
        [](int w, LanesFn) { chosen_width().store(w); });
}

} // namespace detail

} // namespace quarn_analysis::resample
