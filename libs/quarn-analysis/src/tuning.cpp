#include "quarn_analysis/tuning.hpp"

#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_analysis::tuning {
namespace {

std::int32_t key32(float x) {
    auto b = std::bit_cast<std::int32_t>(x);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

} // namespace

void PitchPeaks::operator()(std::span<const double> power) {
    auto& m = magnitudes_buffer;
    const std::size_t n = std::min(power.size(), m.size());
    const std::size_t first = std::max<std::size_t>(1, b0);
    // The peaks read the bins from first - 1 up to the one after the last below fmax.
    std::size_t end = first;
    while (end + 1 < m.size() && static_cast<double>(end) * bin_width < fmax)
        ++end;
    float top = -std::numeric_limits<float>::infinity();
    if (n == m.size()) {
        // The largest magnitude is the root of the largest power: the root and the narrowing
        // keep the order, and a NaN power is a NaN magnitude. Only the bins read are rooted.
        // A NaN compares false, so the selects skip it; the order in which the lanes' largest
        // values meet changes at most the sign of a zero, which the threshold does not see.
        using V2 = double __attribute__((vector_size(16)));
        constexpr double low = -std::numeric_limits<double>::infinity();
        V2 most2[4] = {{low, low}, {low, low}, {low, low}, {low, low}};
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8)
            for (std::size_t j = 0; j < 4; ++j) {
                V2 v;
                __builtin_memcpy(&v, power.data() + k + 2 * j, sizeof v);
                most2[j] = v > most2[j] ? v : most2[j];
            }
        double most = low;
        for (const V2& v : most2)
            for (int j = 0; j < 2; ++j)
                if (v[j] > most) most = v[j];
        for (; k < n; ++k)
            if (power[k] > most) most = power[k];
        if (most >= 0.0) top = static_cast<float>(std::sqrt(most));
        const std::size_t stop = std::min(end + 1, n);
        for (std::size_t q = first - 1; q < stop; ++q)
            m[q] = static_cast<float>(std::sqrt(power[q]));
    } else {
        for (std::size_t k = 0; k < n; ++k)
            m[k] = static_cast<float>(std::sqrt(power[k]));
        for (std::size_t k = 0; k < m.size(); ++k)
            if (!std::isnan(m[k]) && m[k] > top) top = m[k];
    }
    const float threshold = 0.1f * top;
    // The peaks' bins first, without a branch per bin (whether a bin rises above its neighbours
    // is a coin toss, and a branch on it went wrong every other bin), then each peak in order.
    auto& bins = peak_bins_buffer;
    bins.resize(m.size());
    std::size_t count = 0;
    for (std::size_t d = first; d < end; ++d) { // end: the first bin past fmax or the last one
        bins[count] = static_cast<std::uint32_t>(d);
        count +=
            static_cast<std::size_t>((m[d] > threshold) & (m[d] > m[d - 1]) & (m[d] >= m[d + 1]));
    }
    for (std::size_t q = 0; q < count; ++q) {
        const std::size_t d = bins[q];
        const float avg = (m[d + 1] - m[d - 1]) * 0.5f;
        const float curv = m[d - 1] + m[d + 1] - 2.0f * m[d];
        const float shift = std::abs(curv) > std::abs(avg) ? -avg / curv : 0.0f;
        const auto pitch =
            static_cast<float>((static_cast<double>(d) + shift) * sample_rate / 2048.0);
        if (pitch > 0.0f) {
            pitches.push_back(pitch);
            magnitudes.push_back(m[d] + (avg * 0.5f) * shift);
        }
    }
}

double pitch_tuning(std::span<const float> frequencies, std::size_t b) {
    std::array<std::size_t, 100> counts{};
    bool any = false;
    const auto bf = static_cast<float>(b);
    for (float f : frequencies) {
        if (!(f > 0.0f)) continue;
        float r = std::fmod(static_cast<float>(std::log2(f / 27.5f)) * bf, 1.0f);
        if (r < 0.0f) r += 1.0f;
        if (r >= 0.5f) r -= 1.0f;
        const auto rd = static_cast<double>(r);
        if (std::isnan(rd) || rd < -0.5 || rd > 0.5) continue;
        std::size_t below = 0;
        for (int i = 0; i <= 100; ++i)
            if (static_cast<double>(i) * 0.01 - 0.5 <= rd) ++below;
        std::size_t bin = below == 0 ? 0 : std::min<std::size_t>(below - 1, 99);
        ++counts[bin];
        any = true;
    }
    if (!any) return 0.0;
    std::size_t best = 0;
    for (std::size_t i = 1; i < 100; ++i)
        if (counts[i] > counts[best]) best = i;
    return static_cast<double>(best) * 0.01 - 0.5;
}

PitchPeaks pitch_peaks_for(double sr) {
    PitchPeaks peaks;
    peaks.fmax = std::min(0.5 * sr, 4000.0);
    peaks.bin_width = sr / 2048.0;
    peaks.sample_rate = sr;
    peaks.b0 = 1025;
    for (std::size_t q = 0; q <= 1024; ++q)
        if (static_cast<double>(q) * peaks.bin_width >= 150.0) {
            peaks.b0 = q;
            break;
        }
    return peaks;
}

double tuning_from_peaks(const PitchPeaks& peaks, std::size_t b) {
    if (peaks.pitches.empty()) return 0.0;
    std::vector<float> mags = peaks.magnitudes;
    std::stable_sort(mags.begin(), mags.end(),
                     [](float a, float c) { return key32(a) < key32(c); });
    const std::size_t n = mags.size();
    const float threshold = n % 2 == 1 ? mags[n / 2] : (mags[n / 2 - 1] + mags[n / 2]) * 0.5f;
    std::vector<float> kept;
    for (std::size_t i = 0; i < peaks.pitches.size(); ++i)
        if (peaks.magnitudes[i] >= threshold) kept.push_back(peaks.pitches[i]);
    return pitch_tuning(kept, b);
}

double estimate_tuning(std::span<const float> y, std::size_t b, double sr) {
    PitchPeaks peaks = pitch_peaks_for(sr);
    stft::for_each_power(y, 2048, 512, [&](std::size_t, std::span<const double> p) { peaks(p); });
    return tuning_from_peaks(peaks, b);
}

} // namespace quarn_analysis::tuning
