#include "quarn_analysis/stft.hpp"
#include "quarn_analysis/tuning.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tuning_test {

namespace {

using namespace quarn_analysis;

TEST(Tuning, PitchHistogramAndSteadySine) {
    EXPECT_EQ(tuning::pitch_tuning(std::vector<float>{440.0f}, 36), 0.0);
    EXPECT_EQ(tuning::pitch_tuning({}, 36), 0.0);
    EXPECT_EQ(tuning::pitch_tuning(std::vector<float>{0.0f, -3.0f}, 36), 0.0);
    // A quarter of a 36-per-octave bin sharp.
    const float sharp = static_cast<float>(440.0 * std::pow(2.0, 0.25 / 36.0));
    EXPECT_NEAR(tuning::pitch_tuning(std::vector<float>{sharp}, 36), 0.25, 0.011);
    EXPECT_EQ(tuning::estimate_tuning(std::vector<float>(22050, 0.0f), 36, 22050.0), 0.0);
    tuning::PitchPeaks peaks;
    peaks.b0 = 14;
    peaks.bin_width = 22050.0 / 2048.0;
    peaks.fmax = 4000.0;
    peaks.sample_rate = 22050.0;
    stft::for_each_power(test::sine(440.0, 0.5, 22050.0), 2048, 512,
                         [&](std::size_t, std::span<const double> p) { peaks(p); });
    ASSERT_FALSE(peaks.pitches.empty());
    for (std::size_t i = 3; i + 3 < peaks.pitches.size(); ++i)
        EXPECT_NEAR(peaks.pitches[i], 440.0f, 22050.0 / 2048.0 / 2.0);
}

// The pitch peaks of one frame as written down: every bin's magnitude, the largest of them (NaN
// skipped), then the interpolated peaks above a tenth of it.
void plain_peaks(std::span<const double> power, const tuning::PitchPeaks& setup,
                 std::vector<float>& pitches, std::vector<float>& magnitudes) {
    std::vector<float> m(1025);
    for (std::size_t k = 0; k < m.size(); ++k)
        m[k] = static_cast<float>(std::sqrt(power[k]));
    float top = -std::numeric_limits<float>::infinity();
    for (float v : m)
        if (!std::isnan(v) && v > top) top = v;
    for (std::size_t d = std::max<std::size_t>(1, setup.b0); d + 1 < m.size(); ++d) {
        if (d * setup.bin_width >= setup.fmax) break;
        if (m[d] > 0.1f * top && m[d] > m[d - 1] && m[d] >= m[d + 1]) {
            const float avg = (m[d + 1] - m[d - 1]) * 0.5f;
            const float curv = m[d - 1] + m[d + 1] - 2.0f * m[d];
            const float shift = std::abs(curv) > std::abs(avg) ? -avg / curv : 0.0f;
            const auto pitch =
                static_cast<float>((static_cast<double>(d) + shift) * setup.sample_rate / 2048.0);
            if (pitch > 0.0f) {
                pitches.push_back(pitch);
                magnitudes.push_back(m[d] + (avg * 0.5f) * shift);
            }
        }
    }
}

// Frames whose loudest bin lies above fmax, below the first bin, is infinite, or sits among NaN
// powers; silence; and a frame of NaN alone.
TEST(Tuning, PitchPeaksAreThoseOfEveryBinsMagnitude) {
    const auto setup = tuning::pitch_peaks_for(22050.0);
    std::vector<std::vector<double>> frames;
    std::uint32_t seed = 7;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    for (std::size_t loud : {40u, 200u, 800u, 1024u, 3u}) {
        std::vector<double> p(1025);
        for (double& v : p)
            v = noise();
        p[loud] = 5000.0;
        frames.push_back(p);
    }
    frames.push_back(frames[1]);
    frames.back()[900] = std::numeric_limits<double>::infinity();
    frames.push_back(frames[2]);
    for (std::size_t k = 0; k < 1025; k += 3)
        frames.back()[k] = std::numeric_limits<double>::quiet_NaN();
    frames.push_back(std::vector<double>(1025, 0.0));
    frames.push_back(std::vector<double>(1025, std::numeric_limits<double>::quiet_NaN()));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        auto peaks = setup;
        peaks(frames[f]);
        std::vector<float> pitches, magnitudes;
        plain_peaks(frames[f], setup, pitches, magnitudes);
        EXPECT_EQ(peaks.pitches, pitches);
        EXPECT_EQ(peaks.magnitudes, magnitudes);
    }
    // The noisy frames do have peaks, so the comparison is not of two empty lists.
    auto peaks = setup;
    peaks(frames[0]);
    EXPECT_FALSE(peaks.pitches.empty());
}

} // namespace

} // namespace tuning_test
