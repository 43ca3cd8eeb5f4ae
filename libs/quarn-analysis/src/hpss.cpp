#include "quarn_analysis/hpss.hpp"

#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quarn_analysis::hpss {
namespace {

constexpr std::size_t kBins = 1025;
constexpr std::ptrdiff_t kHalf = 15;
constexpr float kTiny = 1.1754943508222875e-38f;

std::int32_t key32(float x) {
    auto b = std::bit_cast<std::int32_t>(x);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

// The rank-15 value of 31 by the total order of 32-bit floats.
float median31(float* v) {
    std::nth_element(v, v + 15, v + 31, [](float a, float b) { return key32(a) < key32(b); });
    return v[15];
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
    std::vector<float> H(m * kBins);
    float scratch[31];
    for (std::size_t t = 0; t < m; ++t) {
        std::size_t rows[31];
        for (std::ptrdiff_t j = -kHalf; j <= kHalf; ++j)
            rows[j + kHalf] = reflect(static_cast<std::ptrdiff_t>(t) + j, m);
        for (std::size_t k = 0; k < kBins; ++k) {
            for (std::size_t j = 0; j < 31; ++j)
                scratch[j] = S[rows[j] * kBins + k];
            H[t * kBins + k] = median31(scratch);
        }
    }
    Hpss out;
    out.harmonic.resize(m);
    out.percussive.resize(m);
    std::vector<float> P(kBins);
    for (std::size_t t = 0; t < m; ++t) {
        const float* row = &S[t * kBins];
        for (std::size_t k = 0; k < kBins; ++k) {
            for (std::ptrdiff_t j = -kHalf; j <= kHalf; ++j)
                scratch[j + kHalf] = row[reflect(static_cast<std::ptrdiff_t>(k) + j, kBins)];
            P[k] = median31(scratch);
        }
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
