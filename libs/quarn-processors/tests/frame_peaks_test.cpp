// The key detector's peaks of one frame's magnitudes against the definition written out plainly:
// the largest magnitude found by one scan, then every local maximum above a thousandth of it,
// refined on a log scale, strongest first, at most sixty.
#include "quarn_processors/builtin/key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace frame_peaks_test {

namespace {

using quarn_processors::builtin::key_chroma::frame_peaks;
using quarn_processors::builtin::key_chroma::Peak;

std::vector<Peak> plain_peaks(std::span<const double> m, double rate) {
    std::vector<Peak> peaks;
    const double bin_hz = rate / 4096;
    const double low = std::floor(60.0 / bin_hz);
    const std::size_t lo = std::max<std::size_t>(1, low > 0 ? static_cast<std::size_t>(low) : 0);
    if (m.empty()) return peaks;
    const double high = std::ceil(3500.0 / bin_hz);
    const std::size_t hi =
        std::min(high > 0 ? static_cast<std::size_t>(high) : std::size_t{0}, m.size() - 1);
    if (lo >= hi) return peaks;
    double g = m[lo];
    for (std::size_t i = lo; i < hi; ++i)
        g = std::max(g, m[i]);
    if (!(g > 0)) return peaks;
    for (std::size_t i = lo; i < hi; ++i) {
        if (!(m[i] > m[i - 1] && m[i] >= m[i + 1] && m[i] > 0.001 * g)) continue;
        const double e = std::log(std::max(m[i - 1], 1e-12));
        const double f = std::log(m[i]);
        const double h = std::log(std::max(m[i + 1], 1e-12));
        const double d = e - 2 * f + h;
        const double delta = d == 0 ? 0.0 : std::clamp(0.5 * (e - h) / d, -0.5, 0.5);
        peaks.push_back(
            {(static_cast<double>(i) + delta) * bin_hz, std::exp(f - 0.25 * (e - h) * delta)});
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const Peak& a, const Peak& b) { return a.amplitude > b.amplitude; });
    if (peaks.size() > 60) peaks.resize(60);
    return peaks;
}

} // namespace

// Spectra whose largest bin lies at the first bin looked at, at the last one and in between,
// among NaNs, zeros of either sign and ties, with few peaks and with more than sixty, at three
// rates and with fewer bins than the peaks are looked for in.
TEST(FramePeaksTest, PeaksAreThePlainDefinitions) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> level(0.0, 1.0);
    auto noise = [&](std::size_t n) {
        std::vector<double> m(n);
        for (auto& v : m)
            v = level(rng) * level(rng);
        return m;
    };
    auto with = [](std::vector<double> m, std::vector<std::pair<std::size_t, double>> set) {
        for (const auto& [at, v] : set)
            m[at] = v;
        return m;
    };
    const std::size_t lo = 5;   // the first bin looked at, at 44.1 kHz
    const std::size_t hi = 326; // and the one after the last
    struct Case {
        const char* name;
        std::vector<double> m;
        double rate;
    };
    std::vector<double> sparse(2048, 0.0);
    for (std::size_t at : {40, 41, 90, 200, 201, 202, 300})
        sparse[at] = 0.5 + 0.001 * static_cast<double>(at);
    // Weak peaks that count only while the largest bin, wherever it lies, is left out of the
    // scan: each of the four lanes' bins and the last bin.
    auto largest_at = [](std::size_t at) {
        std::vector<double> m(2048, 0.0);
        for (std::size_t weak : {100, 150, 200})
            m[weak] = 0.005;
        m[250] = 1.0;
        m[at] = 9.0;
        return m;
    };
    std::vector<double> comb(2048, 0.01);
    for (std::size_t at = 7; at < hi; at += 3)
        comb[at] = 0.5 + 0.25 * std::sin(static_cast<double>(at));
    const Case cases[] = {
        {"noise", noise(2048), 44100},
        {"noise, another rate", noise(2048), 22050},
        {"noise, a third rate", noise(2048), 48000},
        {"largest first", with(noise(2048), {{lo, 9.0}}), 44100},
        {"largest second", largest_at(lo + 1), 44100},
        {"largest third", largest_at(lo + 2), 44100},
        {"largest fourth", largest_at(lo + 3), 44100},
        {"largest last", largest_at(hi - 1), 44100},
        {"largest past the last", with(noise(2048), {{hi, 90.0}}), 44100},
        {"ties", with(noise(2048), {{50, 9.0}, {51, 9.0}, {120, 9.0}, {121, 3.0}}), 44100},
        {"a NaN first", with(noise(2048), {{lo, kNaN}}), 44100},
        {"NaNs between", with(noise(2048), {{60, kNaN}, {61, 9.0}, {250, kNaN}}), 44100},
        {"zeros of either sign", with(std::vector<double>(2048, 0.0), {{lo, -0.0}, {30, -0.0}}),
         44100},
        {"few peaks among zeros", sparse, 44100},
        {"more than sixty peaks", comb, 44100},
        {"fewer bins", noise(200), 44100},
        {"too few bins", noise(6), 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = frame_peaks(c.m, c.rate);
        const auto want = plain_peaks(c.m, c.rate);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].frequency),
                      std::bit_cast<std::uint64_t>(want[k].frequency))
                << k;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].amplitude),
                      std::bit_cast<std::uint64_t>(want[k].amplitude))
                << k;
        }
    }
    // The table holds the cases it names.
    EXPECT_EQ(plain_peaks(comb, 44100).size(), 60u);
    EXPECT_FALSE(plain_peaks(sparse, 44100).empty());
    EXPECT_EQ(plain_peaks(largest_at(hi - 1), 44100).size(), 2u);
}

} // namespace frame_peaks_test
