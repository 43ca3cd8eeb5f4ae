#include "quarn_analysis/hpss.hpp"

#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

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

// Removes `gone` from the sorted window of 31 keys and inserts `come`, keeping it sorted.
inline void replace_in_window(std::int32_t* win, std::int32_t gone, std::int32_t come) {
    if (gone == come) return;
    // Ranks by counting, four keys at a time: `gone` sits at the number of keys below it. The
    // window's 32nd slot holds the largest key, which is below nothing.
    using V4 = std::int32_t __attribute__((vector_size(16)));
    const V4 g{gone, gone, gone, gone}, c{come, come, come, come};
    V4 below_gone{0, 0, 0, 0}, below_come{0, 0, 0, 0};
    for (int j = 0; j < 32; j += 4) {
        V4 w;
        __builtin_memcpy(&w, win + j, sizeof w);
        below_gone += (w < g); // -1 where true
        below_come += (w < c);
    }
    const int at = -(below_gone[0] + below_gone[1] + below_gone[2] + below_gone[3]);
    const int to = -(below_come[0] + below_come[1] + below_come[2] + below_come[3]);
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

// The running rank-15 value of a window of 31 keys sliding along `seq` (the total order of
// 32-bit floats is the order of their keys): out[t] = median of seq[t .. t + 30].
void sliding_median31(const std::vector<std::int32_t>& seq, std::size_t count, float* out,
                      std::size_t stride) {
    std::int32_t win[32];
    std::copy(seq.begin(), seq.begin() + 31, win);
    std::sort(win, win + 31);
    win[31] = kSentinel;
    for (std::size_t t = 0;; ++t) {
        out[t * stride] = from_key32(win[15]);
        if (t + 1 == count) break;
        replace_in_window(win, seq[t], seq[t + 31]);
    }
}

std::size_t reflect(std::ptrdiff_t x, std::size_t m) {
    const auto period = static_cast<std::ptrdiff_t>(2 * m);
    std::ptrdiff_t f = x % period;
    if (f < 0) f += period;
    return f < static_cast<std::ptrdiff_t>(m) ? static_cast<std::size_t>(f)
                                              : static_cast<std::size_t>(period - 1 - f);
}

float mask(float a, float b) {
    // a / (a + margin-scaled b) with power 2; Z is the larger of the two (the other when a is NaN).
    const float b2 = 2.0f * b;
    const float z = std::isnan(a) ? b2 : std::max(a, b2);
    if (z < kTiny) return 0.0f;
    const float x = a / z, y = b2 / z;
    return (x * x) / (x * x + y * y);
}

} // namespace

Hpss hpss_envelopes(std::span<const float> signal, std::size_t hop) {
    if (hop == 0) {
        std::fputs("hop >= 1\n", stderr);
        std::abort();
    }
    const std::size_t m = stft::frame_count(signal.size(), hop);
    std::vector<float> S(m * kBins, 0.0f);
    stft::for_each_power(signal, 2048, hop, [&](std::size_t t, std::span<const double> p) {
        const std::size_t nb = std::min(p.size(), kBins);
        for (std::size_t k = 0; k < nb; ++k)
            S[t * kBins + k] = static_cast<float>(std::sqrt(p[k]));
    });
    // Medians by rank in the total order: keys compare as integers. The time median keeps one
    // sorted window per bin and walks the frames in order, so the spectrogram is read row by row.
    std::vector<float> H(m * kBins);
    {
        std::vector<std::int32_t> win(kBins * 32, kSentinel);
        for (std::size_t k = 0; k < kBins; ++k) {
            std::int32_t* w = &win[k * 32];
            for (std::ptrdiff_t j = -kHalf; j <= kHalf; ++j)
                w[j + kHalf] = key32(S[reflect(j, m) * kBins + k]);
            std::sort(w, w + 31);
        }
        for (std::size_t t = 0; t < m; ++t) {
            for (std::size_t k = 0; k < kBins; ++k)
                H[t * kBins + k] = from_key32(win[k * 32 + 15]);
            if (t + 1 == m) break;
            const float* gone = &S[reflect(static_cast<std::ptrdiff_t>(t) - kHalf, m) * kBins];
            const float* come = &S[reflect(static_cast<std::ptrdiff_t>(t) + kHalf + 1, m) * kBins];
            for (std::size_t k = 0; k < kBins; ++k)
                replace_in_window(&win[k * 32], key32(gone[k]), key32(come[k]));
        }
    }
    Hpss out;
    out.harmonic.resize(m);
    out.percussive.resize(m);
    std::vector<float> P(kBins);
    std::vector<std::int32_t> fseq(kBins + 30);
    for (std::size_t t = 0; t < m; ++t) {
        const float* row = &S[t * kBins];
        for (std::size_t q = 0; q < kBins + 30; ++q)
            fseq[q] = key32(row[reflect(static_cast<std::ptrdiff_t>(q) - kHalf, kBins)]);
        sliding_median31(fseq, kBins, P.data(), 1);
        double hsum = 0.0, psum = 0.0;
        for (std::size_t k = 0; k < kBins; ++k) {
            const float h = H[t * kBins + k], p = P[k];
            hsum += static_cast<double>(mask(h, p) * row[k]);
            psum += static_cast<double>(mask(p, h) * row[k]);
        }
        out.harmonic[t] = static_cast<float>(hsum);
        out.percussive[t] = static_cast<float>(psum);
    }
    return out;
}

} // namespace quarn_analysis::hpss
