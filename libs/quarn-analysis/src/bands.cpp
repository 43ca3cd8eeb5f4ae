#include "quarn_analysis/bands.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace quarn_analysis::bands {

using round::to_count;

namespace {

constexpr std::size_t kFft = 4096;
constexpr std::size_t kBinsN = kFft / 2 + 1;

void fit(std::vector<double>& v, std::size_t n) {
    if (v.size() > n) v.resize(n);
    const double last = v.empty() ? 0.0 : v.back();
    v.resize(n, last);
}

// The mantissa in [0.5, 1) and binary exponent of a positive normal number, as std::frexp gives
// them, from its bits: a call per eight factors cost a third of the sum's time.
double split_normal(double p, long& exponent) {
    const auto bits = std::bit_cast<std::uint64_t>(p);
    exponent += static_cast<long>((bits >> 52) & 0x7FF) - 1022;
    return std::bit_cast<double>((bits & ~(std::uint64_t{0x7FF} << 52)) |
                                 (std::uint64_t{1022} << 52));
}

// Σ ln a[k] as the logarithm of the product of the a[k], its binary exponent taken out after
// every 8 factors so it stays in range: one logarithm per frame instead of one per bin. It
// differs from the sum of the logarithms by rounding alone (some 1e-15 of the value). A block
// whose product leaves the comfortable range (huge, tiny, zero or NaN factors) adds its
// logarithms one by one. The factors come one at a time, in the walk that makes them: the
// product's chain of multiplications then runs beside the walk's sums instead of after them.
struct LogSum {
    double mant = 1.0, product = 1.0, direct = 0.0;
    long exponent = 0;

    // Factor k of a (its block starting at the last multiple of 8).
    void add(const double* a, std::size_t k, std::size_t n) {
        product *= a[k];
        if (k % 8 == 7 || k + 1 == n) close(a, k - k % 8, k + 1);
    }
    void close(const double* a, std::size_t from, std::size_t end) {
        const double p = product;
        if (p > 0x1p-900 && p < 0x1p900) { // a normal number
            mant = split_normal(p, exponent);
        } else {
            for (std::size_t i = from; i < end; ++i)
                direct += std::log(a[i]);
        }
        product = mant;
    }
    double total() const {
        return std::log(mant) + static_cast<double>(exponent) * std::numbers::ln2 + direct;
    }
};

} // namespace

std::array<std::pair<std::size_t, std::size_t>, 7> band_bins(double sr) {
    std::array<std::pair<std::size_t, std::size_t>, 7> out{};
    for (std::size_t b = 0; b < 7; ++b) {
        std::size_t first = kBinsN, last = 0;
        for (std::size_t k = 0; k < kBinsN; ++k) {
            const double f = static_cast<double>(k) * sr / static_cast<double>(kFft);
            if (kBands[b].from_hz <= f && f < kBands[b].to_hz) {
                if (first == kBinsN) first = k;
                last = k + 1;
            }
        }
        if (first == kBinsN)
            out[b] = {kBinsN - 1, kBinsN};
        else
            out[b] = {first, std::min(last, kBinsN)};
    }
    return out;
}

Spectral spectral_pass(std::span<const float> signal, double sr, double fr) {
    const std::size_t hop = std::max<std::size_t>(to_count(std::round(sr / fr)), 1);
    const std::size_t n_frames = std::max<std::size_t>(
        1, to_count(std::floor(static_cast<double>(signal.size()) / sr * fr)));
    const auto ranges = band_bins(sr);
    std::vector<double> window(kFft);
    for (std::size_t i = 0; i < kFft; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4095.0);
    Spectral s;
    s.bands.assign(7, {});
    for (auto& b : s.bands)
        b.reserve(n_frames);
    s.rms.reserve(n_frames);
    s.centroid.reserve(n_frames);
    s.flatness.reserve(n_frames);
    std::vector<double> a(kBinsN);
    // Per bin, the roots (as vectors, ahead of the walk) and the bins' frequencies (the same
    // products and quotients as in the walk, made once): in the walk, a root and a division per
    // bin took longer than its sums.
    std::vector<double> roots(kBinsN), hz(kBinsN);
    for (std::size_t k = 0; k < kBinsN; ++k)
        hz[k] = static_cast<double>(k) * sr / 4096.0;
    // Band ranges in ascending order without overlap (every rate whose bands are all present)
    // are summed in the one walk over the bins that makes the other sums: each sum still adds
    // its bins in order, and the sums' chains run side by side instead of one after another.
    bool ordered = true;
    for (std::size_t b = 0; b < 7; ++b)
        if (ranges[b].first >= ranges[b].second ||
            (b > 0 && ranges[b].first < ranges[b - 1].second))
            ordered = false;
    // Bins k..end: every bin's root into a, the inner power sum (bins 1 .. 2047), the centroid's
    // two sums, and the roots into `band` when the bins are a band's.
    LogSum logs;
    auto walk = [&]<bool InBand>(std::span<const double> p, std::size_t k, std::size_t end,
                                 double& band, double& inner, double& num, double& den) {
        double bs = band, in = inner, nu = num, de = den;
        LogSum lg = logs; // in registers: the stores to `a` might otherwise be to it
        for (; k < end; ++k) {
            const double root = roots[k];
            if constexpr (InBand) bs += root;
            if (k - 1 < kFft / 2 - 1) in += p[k];
            const double ak = root + 1e-10;
            a[k] = ak;
            nu += hz[k] * ak;
            de += ak;
            lg.add(a.data(), k, kBinsN);
        }
        logs = lg;
        band = bs;
        inner = in;
        num = nu;
        den = de;
    };
    stft::for_each_power_with(
        signal, window, kFft, hop, [&](std::size_t t, std::span<const double> p) {
            if (t >= n_frames) return;
            for (std::size_t k = 0; k < kBinsN; ++k)
                roots[k] = std::sqrt(p[k]);
            double inner = 0.0, num = 0.0, den = 0.0;
            logs = {};
            if (ordered) {
                double none = 0.0;
                std::size_t k = 0;
                for (std::size_t b = 0; b < 7; ++b) {
                    walk.template operator()<false>(p, k, ranges[b].first, none, inner, num, den);
                    double sum = 0.0;
                    walk.template operator()<true>(p, ranges[b].first, ranges[b].second, sum, inner,
                                                   num, den);
                    s.bands[b].push_back(sum /
                                         static_cast<double>(ranges[b].second - ranges[b].first));
                    k = ranges[b].second;
                }
                walk.template operator()<false>(p, k, kBinsN, none, inner, num, den);
            } else {
                for (std::size_t b = 0; b < 7; ++b) {
                    double sum = 0.0;
                    for (std::size_t k = ranges[b].first; k < ranges[b].second; ++k)
                        sum += roots[k];
                    s.bands[b].push_back(sum /
                                         static_cast<double>(ranges[b].second - ranges[b].first));
                }
                double none = 0.0;
                walk.template operator()<false>(p, 0, kBinsN, none, inner, num, den);
            }
            s.rms.push_back(std::sqrt((p[0] + p[kFft / 2] + 2.0 * inner) / 4096.0 / 4096.0));
            s.centroid.push_back(num / den);
            s.flatness.push_back(std::exp(logs.total() / 2049.0) / (den / 2049.0));
        });
    for (auto& b : s.bands)
        fit(b, n_frames);
    fit(s.rms, n_frames);
    fit(s.centroid, n_frames);
    fit(s.flatness, n_frames);
    return s;
}

std::vector<double> kick(const std::vector<std::vector<double>>& bands) {
    const std::size_t n = std::min(bands.at(0).size(), bands.at(1).size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = bands[0][i] + bands[1][i];
    return out;
}

} // namespace quarn_analysis::bands
