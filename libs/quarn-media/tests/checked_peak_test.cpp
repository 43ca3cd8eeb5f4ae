// The checked true-peak reading: the meter's own interpolator and the 49-tap Hann-windowed sinc
// that common meters use, the larger of the two, at every vector width, and per frame.
#include "quarn_media/level.hpp"

#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace checked_peak_test {

namespace {

using namespace quarn_media::level;
using namespace wav_fixtures;

// A mono signal faded in and out over 200 frames, so that neither interpolator rings at its ends.
std::vector<double> faded(std::vector<double> x) {
    const std::size_t n = std::min<std::size_t>(200, x.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / n);
        x[i] *= g;
        x[x.size() - 1 - i] *= g;
    }
    return x;
}

std::vector<double> white_noise(std::size_t frames, std::uint32_t channels) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> white(-0.5, 0.5);
    std::vector<double> out(frames * channels);
    for (double& v : out)
        v = white(rng);
    return out;
}

// The checking interpolator written out from its design: a 49-tap Hann-windowed sinc at four
// times the rate run over the signal with zeros stuffed between the samples and around them, one
// channel at a time; the largest magnitude of its output.
double hann_sinc_peak(std::span<const double> x, std::uint32_t channels) {
    double h[49];
    for (int j = 0; j < 49; ++j) {
        const double m = (j - 24) * std::numbers::pi / 4;
        const double window = 0.5 * (1 - std::cos(2 * std::numbers::pi * j / 48));
        h[j] = j == 24 ? 1.0 : window * std::sin(m) / m;
    }
    const auto frames = static_cast<long>(x.size() / channels);
    double peak = 0;
    for (std::uint32_t c = 0; c < channels; ++c)
        for (long t = 0; t < 4 * (frames + 12); ++t) {
            double y = 0;
            for (int j = 0; j < 49; ++j)
                if ((t - j) % 4 == 0 && t - j >= 0 && (t - j) / 4 < frames)
                    y += h[j] * x[static_cast<std::size_t>((t - j) / 4 * channels + c)];
            peak = std::max(peak, std::fabs(y));
        }
    return peak;
}

TEST(TruePeak, TheCheckedReadingTakesTheLargerOfTwoInterpolators) {
    const struct {
        const char* what;
        std::vector<double> signal;
        std::uint32_t channels;
    } cases[] = {
        // Broadband: the meter's own interpolator reads higher.
        {"white noise", white_noise(4800, 2), 2},
        // A 16 kHz tone: the other's passband ripple reads higher.
        {"a 16 kHz tone", faded(sine(48000, 0.1, 16000, 0.5, 1)), 1},
        {"three channels", pink_noise(48000, 0.01, 0.8, 3, 6), 3},
        {"a few frames", sine(48000, 0.0004, 16000, 0.5, 2), 2},
    };
    for (int width : {2, 4, 8}) {
        if (!true_peak::detail::use_width(width)) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << width << " wide");
            const double own = true_peak::true_peak(c.signal, c.channels);
            const double other = hann_sinc_peak(c.signal, c.channels);
            const double checked = true_peak::checked_peak_above(c.signal, c.channels, 0.0);
            EXPECT_NEAR(checked, std::max(own, other), 1e-12);
            EXPECT_EQ(true_peak::checked_peak_above(c.signal, c.channels, checked * 2),
                      checked * 2);
            double peak = -1;
            const auto frames = true_peak::frame_peaks(c.signal, c.channels, peak);
            ASSERT_EQ(frames.size(), c.signal.size() / c.channels);
            EXPECT_EQ(*std::max_element(frames.begin(), frames.end()), checked);
            EXPECT_EQ(peak, own); // the meter's own reading, to the bit
        }
    }
    // Each reading is the larger one somewhere.
    EXPECT_GT(hann_sinc_peak(cases[1].signal, 1), true_peak::true_peak(cases[1].signal, 1) * 1.005);
    EXPECT_LT(hann_sinc_peak(cases[0].signal, 2), true_peak::true_peak(cases[0].signal, 2) / 1.005);
    EXPECT_TRUE(true_peak::detail::use_width(0));
}

} // namespace

} // namespace checked_peak_test
