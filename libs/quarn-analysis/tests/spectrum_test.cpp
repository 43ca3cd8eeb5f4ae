#include "quarn_analysis/bands.hpp"
#include "quarn_analysis/stft.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace spectrum_test {

namespace {

using namespace quarn_analysis;

// The flatness of every frame against the formula evaluated bin by bin (a logarithm each): the
// pass takes the logarithm of products instead, which may differ by rounding alone.
TEST(SpectralPass, FlatnessMatchesTheFormulaBinByBin) {
    using namespace quarn_analysis;
    auto loud = test::white_noise(1.0, 44100.0, 0.5f, 13);
    for (auto& v : loud)
        v *= 1e36f; // products of 8 bins leave the range the pass keeps them in
    auto gap = test::sine(1000.0, 1.0, 44100.0, 0.9);
    std::fill(gap.begin() + 10000, gap.begin() + 30000, 0.0f);
    const struct {
        const char* what;
        std::vector<float> signal;
    } cases[] = {{"noise", test::white_noise(1.0, 44100.0, 0.5f, 7)},
                 {"sine with silence", gap},
                 {"silence", std::vector<float>(44100, 0.0f)},
                 {"huge values", loud}};
    std::vector<double> window(4096);
    for (std::size_t i = 0; i < 4096; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4095.0);
    for (const auto& c : cases) {
        const auto got = bands::spectral_pass(c.signal, 44100.0, 25.0);
        std::vector<double> want;
        stft::for_each_power_with(c.signal, window, 4096, 1764,
                                  [&](std::size_t, std::span<const double> p) {
                                      double den = 0.0, logs = 0.0;
                                      for (std::size_t k = 0; k < 2049; ++k) {
                                          const double a = std::sqrt(p[k]) + 1e-10;
                                          den += a;
                                          logs += std::log(a);
                                      }
                                      want.push_back(std::exp(logs / 2049.0) / (den / 2049.0));
                                  });
        ASSERT_EQ(got.flatness.size(), 25u) << c.what;
        for (std::size_t t = 0; t < got.flatness.size(); ++t) {
            ASSERT_TRUE(std::isfinite(got.flatness[t])) << c.what << " " << t;
            EXPECT_NEAR(got.flatness[t], want[t], 1e-12 * want[t]) << c.what << " " << t;
        }
    }
}

// The band means, the RMS and the centroid are their bins' sums taken one after another, each in
// bin order; at 44100 Hz the bands lie in order, at 12000 Hz the top ones are empty and fall
// back to the last bin, which the treble band holds too.
TEST(SpectralPass, SumsAreTheirBinsInOrder) {
    using namespace quarn_analysis;
    auto y = test::white_noise(1.0, 44100.0, 0.3f, 17);
    test::add(y, test::sine(300.0, 1.0, 44100.0, 0.5));
    std::vector<double> window(4096);
    for (std::size_t i = 0; i < 4096; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4095.0);
    for (double sr : {44100.0, 12000.0}) {
        SCOPED_TRACE(sr);
        const auto ranges = bands::band_bins(sr);
        const auto hop = static_cast<std::size_t>(std::round(sr / 25.0));
        const auto n_frames = static_cast<std::size_t>(std::floor(y.size() / sr * 25.0));
        bands::Spectral want;
        want.bands.assign(7, {});
        stft::for_each_power_with(
            y, window, 4096, hop, [&](std::size_t t, std::span<const double> p) {
                if (t >= n_frames) return;
                for (std::size_t b = 0; b < 7; ++b) {
                    double sum = 0.0;
                    for (std::size_t k = ranges[b].first; k < ranges[b].second; ++k)
                        sum += std::sqrt(p[k]);
                    want.bands[b].push_back(sum / (ranges[b].second - ranges[b].first));
                }
                double inner = 0.0;
                for (std::size_t k = 1; k < 2048; ++k)
                    inner += p[k];
                want.rms.push_back(std::sqrt((p[0] + p[2048] + 2.0 * inner) / 4096.0 / 4096.0));
                double num = 0.0, den = 0.0;
                for (std::size_t k = 0; k < 2049; ++k) {
                    const double a = std::sqrt(p[k]) + 1e-10;
                    num += (static_cast<double>(k) * sr / 4096.0) * a;
                    den += a;
                }
                want.centroid.push_back(num / den);
            });
        const auto got = bands::spectral_pass(y, sr, 25.0);
        ASSERT_EQ(got.rms.size(), n_frames);
        EXPECT_EQ(got.bands, want.bands);
        EXPECT_EQ(got.rms, want.rms);
        EXPECT_EQ(got.centroid, want.centroid);
    }
    EXPECT_EQ(bands::band_bins(12000.0)[6], (std::pair<std::size_t, std::size_t>{2048, 2049}));
}

TEST(SpectralPass, BandBinsSilenceAndASine) {
    const auto r = bands::band_bins(44100.0);
    const std::pair<std::size_t, std::size_t> want[7] = {
        {2, 6}, {6, 15}, {15, 47}, {47, 149}, {149, 372}, {372, 836}, {836, 1487}};
    for (int b = 0; b < 7; ++b)
        EXPECT_EQ(r[b], want[b]) << b;
    const auto silent = bands::spectral_pass(std::vector<float>(10, 0.0f), 44100.0, 25.0);
    ASSERT_EQ(silent.rms.size(), 1u);
    EXPECT_EQ(silent.rms[0], 0.0);
    EXPECT_NEAR(silent.centroid[0], 11025.0, 1e-6);
    EXPECT_NEAR(silent.flatness[0], 1.0, 1e-9);
    for (const auto& b : silent.bands)
        EXPECT_EQ(b, std::vector<double>{0.0});
    const auto s = bands::spectral_pass(test::sine(1000.0, 2.0, 44100.0, 1.0), 44100.0, 25.0);
    ASSERT_EQ(s.rms.size(), 50u);
    for (std::size_t t = 2; t < 48; ++t) {
        EXPECT_NEAR(s.centroid[t], 1000.0, 150.0);
        double mid = s.bands[3][t], others = 0;
        for (int b = 0; b < 7; ++b)
            if (b != 3) others = std::max(others, s.bands[b][t]);
        EXPECT_GT(mid, 10 * others);
        EXPECT_NEAR(s.rms[t], std::sqrt(0.375 / 2.0 * 1.0), 0.05); // windowed sine RMS
    }
    EXPECT_EQ(bands::kick(s.bands).size(), 50u);
}

} // namespace

} // namespace spectrum_test
