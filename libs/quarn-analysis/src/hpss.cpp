#include "quarn_analysis/hpss.hpp"

#include "quarn_analysis/stft.hpp"
#include "quarn_json/vector_width.hpp"
#include "widths.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#include <immintrin.h>

namespace quarn_analysis::hpss {
namespace {

constexpr std::size_t kBins = 1025;
constexpr std::ptrdiff_t kHalf = 15;
constexpr float kTiny = 1.1754943508222875e-38f;

std::int32_t key32(float x) {
    auto b = std::bit_cast<std::int32_t>(x);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

float from_key32(std::int32_t k) {
    return std::bit_cast<float>(
        k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1));
}

constexpr std::int32_t kSentinel = std::numeric_limits<std::int32_t>::max();

// Counts of the window's 32 keys below a key, at the widths whose windows are kept one by one.
// The window's 32nd slot holds the largest key, which is below nothing.
struct Count4 {
    using Lanes = float __attribute__((vector_size(16)));
    [[gnu::always_inline]] static int below(const std::int32_t* win, std::int32_t key) {
        using V4 = std::int32_t __attribute__((vector_size(16)));
        const V4 k{key, key, key, key};
        V4 n{0, 0, 0, 0};
        for (int j = 0; j < 32; j += 4) {
            V4 w;
            __builtin_memcpy(&w, win + j, sizeof w);
            n += (w < k); // -1 where true
        }
        return -(n[0] + n[1] + n[2] + n[3]);
    }
};
// On AVX2 the windows lie side by side in eight lanes (replace8 below): no count is needed.
struct Count8 {
    using Lanes = float __attribute__((vector_size(32)));
};
struct Count16 {
    using Lanes = float __attribute__((vector_size(64)));
    [[gnu::target("avx512f")]] static int below(const std::int32_t* win, std::int32_t key) {
        const __m512i k = _mm512_set1_epi32(key);
        const __m512i lo = _mm512_loadu_si512(win), hi = _mm512_loadu_si512(win + 16);
        return __builtin_popcount(static_cast<unsigned>(_mm512_cmplt_epi32_mask(lo, k))) +
               __builtin_popcount(static_cast<unsigned>(_mm512_cmplt_epi32_mask(hi, k)));
    }

    // The whole window rebuilt in two permutes, where moving the keys between the two places
    // one by one took a loop whose length (and so its exit branch) changed with every sample.
    // Slot i takes `come` where it goes (t), else the key it ends up holding: the one from slot
    // j = i - (i > t), or from j + 1 once past the slot `gone` leaves (at).
    [[gnu::target("avx512f"), gnu::always_inline]] static inline __m512i
    slots(__m512i i, __m512i lo, __m512i hi, __m512i c, __m512i t, __m512i a) {
        const __m512i one = _mm512_set1_epi32(1);
        const __m512i j = _mm512_mask_sub_epi32(i, _mm512_cmpgt_epi32_mask(i, t), i, one);
        const __m512i idx = _mm512_mask_add_epi32(j, _mm512_cmpge_epi32_mask(j, a), j, one);
        const __m512i r = _mm512_permutex2var_epi32(lo, idx, hi);
        return _mm512_mask_mov_epi32(r, _mm512_cmpeq_epi32_mask(i, t), c);
    }

    [[gnu::target("avx512f")]] static void replace(std::int32_t* win, std::int32_t gone,
                                                   std::int32_t come) {
        const __m512i lo = _mm512_loadu_si512(win), hi = _mm512_loadu_si512(win + 16);
        const __m512i g = _mm512_set1_epi32(gone), c = _mm512_set1_epi32(come);
        const int at = __builtin_popcount(static_cast<unsigned>(_mm512_cmplt_epi32_mask(lo, g))) +
                       __builtin_popcount(static_cast<unsigned>(_mm512_cmplt_epi32_mask(hi, g)));
        const int to = __builtin_popcount(static_cast<unsigned>(_mm512_cmplt_epi32_mask(lo, c))) +
                       __builtin_popcount(static_cast<unsigned>(_mm512_cmplt_epi32_mask(hi, c)));
        const __m512i t = _mm512_set1_epi32(to > at ? to - 1 : to);
        const __m512i a = _mm512_set1_epi32(at);
        const __m512i first =
            slots(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), lo, hi,
                  c, t, a);
        const __m512i second =
            slots(_mm512_setr_epi32(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31),
                  lo, hi, c, t, a);
        _mm512_storeu_si512(win, first);
        _mm512_storeu_si512(win + 16, second);
    }
};

// Removes `gone` from the sorted window of 31 keys and inserts `come`, keeping it sorted: `gone`
// sits at the number of keys below it, `come` goes where as many are below it.
template <class Count>
inline void replace_in_window(std::int32_t* win, std::int32_t gone, std::int32_t come) {
    if constexpr (requires { Count::replace(win, gone, come); }) {
        Count::replace(win, gone, come);
        return;
    }
    if (gone == come) return;
    const int at = Count::below(win, gone);
    const int to = Count::below(win, come);
    if (to > at) {
        for (int j = at; j < to - 1; ++j)
            win[j] = win[j + 1];
        win[to - 1] = come;
    } else {
        for (int j = at; j > to; --j)
            win[j] = win[j - 1];
        win[to] = come;
    }
}

std::size_t reflect(std::ptrdiff_t x, std::size_t m) {
    const auto period = static_cast<std::ptrdiff_t>(2 * m);
    std::ptrdiff_t f = x % period;
    if (f < 0) f += period;
    return f < static_cast<std::ptrdiff_t>(m) ? static_cast<std::size_t>(f)
                                              : static_cast<std::size_t>(period - 1 - f);
}

// One value's mask (the bins past a frame's last whole vector; `mask_lanes` makes the others with
// the same operations, so the same bits); a Z below the smallest normal gives 0.
[[gnu::always_inline]] inline float mask(float a, float b) {
    // a / (a + margin-scaled b) with power 2; Z is the larger of the two (the other when a is NaN).
    const float b2 = 2.0f * b;
    const float larger = a < b2 ? b2 : a;
    const float z = std::isnan(a) ? b2 : larger;
    const float x = a / z, y = b2 / z;
    const float r = (x * x) / (x * x + y * y);
    return z < kTiny ? 0.0f : r;
}

// `mask` over a vector of values side by side, each lane the same operations as one value on its
// own (so the same bits): the compiler left the scalar loop scalar, its selections being branches
// to it. (The vector type is a parameter: g++ 12 took a ?: over a vector whose size depends on a
// template argument for a choice of the whole vector.)
template <class V> [[gnu::always_inline]] inline void mask_lanes(const V& a, const V& b, V& out) {
    const V b2 = 2.0f * b;
    const V larger = a < b2 ? b2 : a;
    const V z = a != a ? b2 : larger;
    const V x = a / z, y = b2 / z;
    const V r = (x * x) / (x * x + y * y);
    out = z < kTiny ? V{} : r;
}

template <class V>
[[gnu::always_inline]] inline void masked_lanes(const float* h, const float* p, const float* row,
                                                float* mh, float* mp) {
    V hv, pv, rv;
    __builtin_memcpy(&hv, h, sizeof hv);
    __builtin_memcpy(&pv, p, sizeof pv);
    __builtin_memcpy(&rv, row, sizeof rv);
    V oh, op;
    mask_lanes(hv, pv, oh);
    mask_lanes(pv, hv, op);
    oh *= rv;
    op *= rv;
    __builtin_memcpy(mh, &oh, sizeof oh);
    __builtin_memcpy(mp, &op, sizeof op);
}

// The spectrogram's rows as they come from the frame driver, kept only as long as a median needs
// them: the time median of frame t reads rows t - 15 .. t + 16 (reflected at the ends), so a ring
// of 64 rows holds every row still to be read, and neither the whole spectrogram nor the whole
// time-median matrix (some 25 MB each for four minutes) is ever made.
constexpr std::size_t kRing = 64;
// The frequency medians of a few frames side by side: each window's replacements wait on the one
// before, so one frame alone would run as one long chain.
constexpr std::size_t kRows = 8;
constexpr std::size_t kSeq = kBins + 30;
// On AVX2 the windows of eight bins (time medians) or eight frames (frequency medians) lie side
// by side, slot by slot, so a replacement is a compare and a select per slot in eight lanes with
// no moves across lanes.
constexpr std::size_t kGroups = (kBins + 7) / 8;

struct Stream {
    explicit Stream(std::size_t frames)
        : m(frames), ring(kRing * kBins), win(kBins * 32, kSentinel), H(kRows * kBins),
          P(kRows * kBins), fseq(kRows * kSeq), masked(kRows * 2 * kBins) {}

    const float* row(std::size_t i) const { return &ring[(i % kRing) * kBins]; }
    float* row_in(std::size_t i) { return &ring[(i % kRing) * kBins]; }

    std::size_t m;
    std::vector<float> ring;
    std::vector<std::int32_t> win; // one sorted window of 31 keys per bin (32 slots)
    std::vector<float> H;          // the time medians of the frames of the current block
    std::vector<float> P;
    std::vector<std::int32_t> fseq;
    std::vector<float> masked;       // each frame's harmonic and percussive masked values
    std::vector<std::int32_t> lanes; // AVX2: bin g * 8 + j's slot s at (g * 32 + s) * 8 + j
    // AVX2: a block's key sequences (key q of row b at q * 8 + b) and its frequency medians.
    std::vector<std::int32_t> lanes_seq = std::vector<std::int32_t>(kSeq * 8);
    std::vector<std::int32_t> lanes_mid = std::vector<std::int32_t>(kBins * 8);
    std::size_t received = 0; // rows in the ring so far
    std::size_t next = 0;     // the next frame whose time medians are read
    bool started = false;
};

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i key32x8(__m256i b) {
    return _mm256_xor_si256(b, _mm256_srli_epi32(_mm256_srai_epi32(b, 31), 1));
}

// Removes `gone` from eight sorted windows and inserts `come`, lane j of slot s at w[8 * s + j]:
// slot s keeps its key while that is below `gone` and takes its right neighbour's after it (the
// window's last slot keeps the largest key); then, the keys left being in order, slot s holds the
// larger of its left neighbour and the smaller of its own key and `come`. Every step is a few
// compares and selects in eight lanes, with no moves across lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline void replace8(std::int32_t* w, __m256i g,
                                                                 __m256i c) {
    __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    __m256i r_before = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
#pragma GCC unroll 32
    for (int s = 0; s < 32; ++s) {
        const __m256i next =
            s + 1 < 32 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * (s + 1)))
                       : _mm256_set1_epi32(kSentinel);
        const __m256i r = _mm256_blendv_epi8(next, cur, _mm256_cmpgt_epi32(g, cur));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 8 * s),
                            _mm256_max_epi32(r_before, _mm256_min_epi32(r, c)));
        r_before = r;
        cur = next;
    }
}

// The time medians of frame t from the bins' windows side by side, then each window moved past
// it (gone and come are null at the last frame).
[[gnu::target("avx2")]] void time_step8(Stream& st, float* Ht, const float* gone,
                                        const float* come) {
    std::int32_t* lanes = st.lanes.data();
    for (std::size_t g = 0; g < kGroups; ++g) {
        std::int32_t* w = lanes + g * 256;
        const __m256i mid = key32x8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 120)));
        if (8 * g + 8 <= kBins) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(Ht + 8 * g), mid);
        } else {
            alignas(32) float last[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(last), mid);
            std::copy(last, last + (kBins - 8 * g), Ht + 8 * g);
        }
        if (gone == nullptr) continue;
        __m256i gk, ck;
        if (8 * g + 8 <= kBins) {
            gk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gone + 8 * g));
            ck = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(come + 8 * g));
        } else {
            float gv[8] = {}, cv[8] = {};
            std::copy(gone + 8 * g, gone + kBins, gv);
            std::copy(come + 8 * g, come + kBins, cv);
            gk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gv));
            ck = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cv));
        }
        replace8(w, key32x8(gk), key32x8(ck));
    }
}

// The bins' sorted windows laid side by side, eight bins to a group; the bins past the last
// hold zeros, never read.
void lay_out_lanes(Stream& st) {
    st.lanes.assign(kGroups * 256, 0);
    for (std::size_t g = 0; g < kGroups; ++g)
        for (std::size_t s = 0; s < 32; ++s)
            for (std::size_t j = 0; j < 8; ++j) {
                const std::size_t k = 8 * g + j;
                st.lanes[(g * 32 + s) * 8 + j] =
                    k < kBins ? st.win[k * 32 + s] : (s < 31 ? 0 : kSentinel);
            }
}

// The frequency medians of the block's eight rows side by side (win and the key sequences as
// block_sums makes them), into st.P.
[[gnu::target("avx2")]] void frequency_medians8(Stream& st, const std::int32_t (*win)[32]) {
    static_assert(kRows == 8);
    alignas(32) std::int32_t w[32 * 8];
    for (std::size_t s = 0; s < 32; ++s)
        for (std::size_t b = 0; b < 8; ++b)
            w[s * 8 + b] = win[b][s];
    std::vector<std::int32_t>& seq = st.lanes_seq;
    for (std::size_t q = 0; q < kSeq; ++q)
        for (std::size_t b = 0; b < 8; ++b)
            seq[q * 8 + b] = st.fseq[b * kSeq + q];
    std::vector<std::int32_t>& mid = st.lanes_mid;
    for (std::size_t k = 0;; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&mid[k * 8]),
                            key32x8(_mm256_load_si256(reinterpret_cast<const __m256i*>(w + 120))));
        if (k + 1 == kBins) break;
        replace8(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&seq[k * 8])),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&seq[(k + 31) * 8])));
    }
    for (std::size_t b = 0; b < 8; ++b)
        for (std::size_t k = 0; k < kBins; ++k)
            st.P[b * kBins + k] = std::bit_cast<float>(mid[k * 8 + b]);
}

// The frequency medians and the masked sums of frames t0 .. t0 + kRows - 1. Past the last frame,
// the last frame's row is worked again and dropped.
template <class Count> inline void block_sums(Stream& st, std::size_t t0, Hpss& out) {
    const std::size_t m = st.m;
    std::int32_t win[kRows][32];
    const float* rows[kRows];
    for (std::size_t b = 0; b < kRows; ++b) {
        rows[b] = st.row(std::min(t0 + b, m - 1));
        std::int32_t* seq = &st.fseq[b * kSeq];
        // Only the ends reflect: a division per key was a good part of the frame's cost.
        const auto reflected = [&](std::size_t q) {
            return key32(rows[b][reflect(static_cast<std::ptrdiff_t>(q) - kHalf, kBins)]);
        };
        constexpr auto half = static_cast<std::size_t>(kHalf);
        for (std::size_t q = 0; q < half; ++q)
            seq[q] = reflected(q);
        for (std::size_t q = half; q < half + kBins; ++q)
            seq[q] = key32(rows[b][q - half]);
        for (std::size_t q = half + kBins; q < kSeq; ++q)
            seq[q] = reflected(q);
        // The running rank-15 value of a window of 31 keys sliding along the row.
        std::copy(seq, seq + 31, win[b]);
        std::sort(win[b], win[b] + 31);
        win[b][31] = kSentinel;
    }
    if constexpr (std::is_same_v<Count, Count8>) {
        frequency_medians8(st, win);
    } else {
        for (std::size_t k = 0;; ++k) {
            for (std::size_t b = 0; b < kRows; ++b)
                st.P[b * kBins + k] = from_key32(win[b][15]);
            if (k + 1 == kBins) break;
            for (std::size_t b = 0; b < kRows; ++b)
                replace_in_window<Count>(win[b], st.fseq[b * kSeq + k], st.fseq[b * kSeq + k + 31]);
        }
    }
    // The masked values side by side first; then the block's sums, each still bin after bin,
    // run side by side (one frame's two sums alone waited on their additions).
    for (std::size_t b = 0; b < kRows; ++b) {
        const float* row = rows[b];
        const float* Hb = &st.H[b * kBins];
        const float* Pb = &st.P[b * kBins];
        float* mh = &st.masked[b * 2 * kBins];
        float* mp = mh + kBins;
        std::size_t k = 0;
        constexpr std::size_t lanes = sizeof(typename Count::Lanes) / sizeof(float);
        for (; k + lanes <= kBins; k += lanes)
            masked_lanes<typename Count::Lanes>(Hb + k, Pb + k, row + k, mh + k, mp + k);
        for (; k < kBins; ++k) {
            const float h = Hb[k], p = Pb[k];
            mh[k] = mask(h, p) * row[k];
            mp[k] = mask(p, h) * row[k];
        }
    }
    double hsum[kRows] = {}, psum[kRows] = {};
    for (std::size_t k = 0; k < kBins; ++k)
        for (std::size_t b = 0; b < kRows; ++b) {
            hsum[b] += static_cast<double>(st.masked[b * 2 * kBins + k]);
            psum[b] += static_cast<double>(st.masked[b * 2 * kBins + kBins + k]);
        }
    for (std::size_t b = 0; b < kRows && t0 + b < m; ++b) {
        out.harmonic[t0 + b] = static_cast<float>(hsum[b]);
        out.percussive[t0 + b] = static_cast<float>(psum[b]);
    }
}

// Every frame whose rows have all come in: its time medians (by rank in the total order, so keys
// compare as integers; one sorted window per bin walks the frames in order), and each full block
// of frames' sums.
template <class Count> inline void advance(Stream& st, Hpss& out) {
    const std::size_t m = st.m;
    if (st.received == 0) return;
    const std::size_t last = st.received - 1;
    if (!st.started) {
        if (last < std::min<std::size_t>(kHalf, m - 1)) return;
        for (std::size_t k = 0; k < kBins; ++k) {
            std::int32_t* w = &st.win[k * 32];
            for (std::ptrdiff_t j = -kHalf; j <= kHalf; ++j)
                w[j + kHalf] = key32(st.row(reflect(j, m))[k]);
            std::sort(w, w + 31);
        }
        if constexpr (std::is_same_v<Count, Count8>) lay_out_lanes(st);
        st.started = true;
    }
    // Moving past frame t reads row t + 16 (reflected): it has to be in.
    while (st.next < m && last >= std::min(st.next + kHalf + 1, m - 1)) {
        const std::size_t t = st.next++;
        float* Ht = &st.H[(t % kRows) * kBins];
        if constexpr (std::is_same_v<Count, Count8>) {
            const bool moves = t + 1 < m;
            time_step8(st, Ht,
                       moves ? st.row(reflect(static_cast<std::ptrdiff_t>(t) - kHalf, m)) : nullptr,
                       moves ? st.row(reflect(static_cast<std::ptrdiff_t>(t) + kHalf + 1, m))
                             : nullptr);
        } else {
            for (std::size_t k = 0; k < kBins; ++k)
                Ht[k] = from_key32(st.win[k * 32 + 15]);
            if (t + 1 < m) {
                const float* gone = st.row(reflect(static_cast<std::ptrdiff_t>(t) - kHalf, m));
                const float* come = st.row(reflect(static_cast<std::ptrdiff_t>(t) + kHalf + 1, m));
                for (std::size_t k = 0; k < kBins; ++k)
                    replace_in_window<Count>(&st.win[k * 32], key32(gone[k]), key32(come[k]));
            }
        }
        if (t % kRows == kRows - 1 || t + 1 == m) block_sums<Count>(st, t - t % kRows, out);
    }
}

using AdvanceFn = void (*)(Stream&, Hpss&);

void advance4(Stream& st, Hpss& out) {
    advance<Count4>(st, out);
}
// Flattened, so the window steps are inlined at their own width.
[[gnu::target("avx2"), gnu::flatten]] void advance8(Stream& st, Hpss& out) {
    advance<Count8>(st, out);
}
[[gnu::target("avx512f"), gnu::flatten]] void advance16(Stream& st, Hpss& out) {
    advance<Count16>(st, out);
}

AdvanceFn medians_of_width(int width) {
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 16 && allows(Unit::Avx512)) return &advance16;
    if (width == 8 && allows(Unit::Avx2)) return &advance8;
    if (width == 4) return &advance4;
    return nullptr;
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<AdvanceFn>& chosen_medians() {
    static std::atomic<AdvanceFn> chosen = [] {
        for (int width : {16, 8})
            if (auto f = medians_of_width(width)) return f;
        return &advance4;
    }();
    return chosen;
}

} // namespace

Hpss hpss_envelopes(std::span<const float> signal, std::size_t hop) {
    if (hop == 0) {
        std::fputs("hop >= 1\n", stderr);
        std::abort();
    }
    const std::size_t m = stft::frame_count(signal.size(), hop);
    Hpss out;
    out.harmonic.resize(m);
    out.percussive.resize(m);
    Stream st(m);
    const AdvanceFn step = chosen_medians().load(std::memory_order_relaxed);
    stft::for_each_power(signal, 2048, hop, [&](std::size_t t, std::span<const double> p) {
        float* row = st.row_in(t);
        const std::size_t nb = std::min(p.size(), kBins);
        for (std::size_t k = 0; k < nb; ++k)
            row[k] = static_cast<float>(std::sqrt(p[k]));
        std::fill(row + nb, row + kBins, 0.0f);
        st.received = t + 1;
        step(st, out);
    });
    return out;
}

namespace detail {

bool use_rank_width(int width) {
    return widths::choose(width, {16, 8, 4}, medians_of_width,
                          [](int, AdvanceFn f) { chosen_medians().store(f); });
}

} // namespace detail

} // namespace quarn_analysis::hpss
