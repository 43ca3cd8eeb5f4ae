// The aubio-family tempo detector: its stages on small signals whose values are worked out here,
// click tracks at known tempi, silence, and every refusal.
#include "ported_tempo_support.hpp"

#include <gtest/gtest.h>

#include <numbers>

namespace ported_tempo_test {
namespace {

TEST(AubioSizesTest, FollowTheSampleRate) {
    struct Case {
        double rate;
        std::size_t window;
        double rho;
    };
    for (const Case c : {Case{44100, 512, 43.06640625}, Case{48000, 1024, 46.875},
                         Case{22050, 256, 21.533203125}, Case{265, 4, 0.2587890625}}) {
        auto s = aubio_tempo::sizes_for(c.rate);
        ASSERT_TRUE(s) << c.rate;
        EXPECT_EQ(s->window, c.window) << c.rate;
        EXPECT_EQ(s->step, c.window / 4) << c.rate;
        EXPECT_EQ(s->lags, c.window / 4) << c.rate;
        EXPECT_DOUBLE_EQ(s->rho, c.rho) << c.rate;
    }
    EXPECT_EQ(aubio_tempo::sizes_for(264).error().display(),
              "aubio: sample rate too low for tempo tracking");
    EXPECT_EQ(aubio_tempo::sizes_for(1).error().display(),
              "aubio: sample rate too low for tempo tracking");
    for (double bad : {0.0, -44100.0, kInf, -kInf, kNaN})
        EXPECT_EQ(aubio_tempo::sizes_for(bad).error().display(), "aubio: invalid sample rate")
            << bad;
    // Subnormal rates are above zero: they pass the first check and fail the second.
    EXPECT_EQ(aubio_tempo::sizes_for(std::numeric_limits<double>::denorm_min()).error().display(),
              "aubio: sample rate too low for tempo tracking");
}

TEST(AubioSpecFluxTest, GrowthOfTheMagnitudes) {
    aubio_tempo::SpecFlux flux;
    std::vector<float> hop(512, 0.0f);
    EXPECT_EQ(flux.process(hop), 0.0);
    // An impulse entering the upper half of the frame at position 512 + 100: every bin's
    // magnitude becomes the window's value there.
    hop[100] = 1.0f;
    const double w612 = 0.5 * (1 - std::cos(2 * std::numbers::pi * 612 / 1024));
    EXPECT_NEAR(flux.process(hop), 513 * w612, 1e-9);
    // Next hop the impulse sits at 100 and a new one at 612: the magnitude at bin k is
    // |w[100] e^{-i 2 pi k 100/1024} + w[612] e^{-i 2 pi k 612/1024}|; bins grow where that
    // exceeds w[612].
    const double w100 = 0.5 * (1 - std::cos(2 * std::numbers::pi * 100 / 1024));
    double expected = 0;
    for (int k = 0; k <= 512; ++k) {
        const double phase = 2 * std::numbers::pi * k * 512 / 1024; // k * pi
        const double m = std::hypot(w100 + w612 * std::cos(phase), w612 * std::sin(phase));
        if (m > w612) expected += m - w612;
    }
    EXPECT_NEAR(flux.process(hop), expected, 1e-9);
    // The same frame again: nothing grows.
    std::vector<float> silent(512, 0.0f);
    aubio_tempo::SpecFlux again;
    again.process(silent);
    again.process(silent);
    EXPECT_EQ(again.process(silent), 0.0);
}

TEST(AubioPeakPickerTest, ZeroPhaseFilterAndThreshold) {
    const auto f = aubio_tempo::filtfilt({0, 0, 0, 0, 0, 0, 1});
    const std::array<double, 7> expected{-0.002999656247956755,
                                         -0.005925959521792782,
                                         -0.0022389142740961293,
                                         0.019565713032934393,
                                         0.059107993856,
                                         0.06642944,
                                         0.0256};
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_NEAR(f[i], expected[i], 1e-15) << i;
    EXPECT_EQ(aubio_tempo::filtfilt({}), (std::array<double, 7>{}));

    aubio_tempo::PeakPicker picker;
    // f[5] - the fourth-smallest of f - 0.3 * mean(f)
    EXPECT_NEAR(picker.push(1), 0.040026357673704674, 1e-15);
    EXPECT_NEAR(picker.push(2), 0.17482423970023386, 1e-15);
    aubio_tempo::PeakPicker zero;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(zero.push(0), 0.0);
}

TEST(AubioBeatTest, MaximumGoesToTheLaterIndex) {
    EXPECT_EQ(aubio_beat::max_index(std::vector<double>{1, 3, 3, 2}), 2u);
    EXPECT_EQ(aubio_beat::max_index(std::vector<double>{0, 0, 0}), 2u);
    EXPECT_EQ(aubio_beat::max_index(std::vector<double>{5, 1, 1}), 0u);
}

TEST(AubioBeatTest, TimeSignature) {
    std::vector<double> acf(64, 0.0);
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 0), 4);
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 1), 4);
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 5), 4); // equal sums
    acf[3 * 5 - 2] = 1;                                      // around three periods
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 5), 3);
    acf[4 * 5 + 1] = 2; // around four periods, now heavier
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 5), 4);
    acf[4 * 5 + 1] = 1; // equal again
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 5), 4);
    acf[3 * 5 + 1] = 0.5;
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 5), 3);
    // g with 4g + 1 past the end of the autocorrelation cannot be weighed
    EXPECT_EQ(aubio_beat::state::time_signature(acf, 16), 4);
}

TEST(AubioBeatTest, RayleighWeightsAndFilterbank) {
    aubio_beat::BeatTracking big(512, 43.06640625);
    ASSERT_EQ(big.rayleigh().size(), 128u);
    EXPECT_NEAR(big.rayleigh()[0], 0.0005390209633235944, 1e-18);
    EXPECT_NEAR(big.rayleigh()[42], 0.014083580908932355, 1e-17);
    EXPECT_NEAR(big.rayleigh()[127], 0.0008331419457833763, 1e-18);
    for (double g : big.gaussian())
        EXPECT_EQ(g, 0.0);

    // A ramp frame of 16 values: A[i] = sum_j (j - i) j / (16 - i).
    aubio_beat::BeatTracking small(16, 5.0);
    std::vector<double> ramp(16);
    for (std::size_t j = 0; j < 16; ++j)
        ramp[j] = static_cast<double>(j);
    small.step(ramp);
    const std::vector<double> acf{77.5, 74.66666666666667,  71.5, 68.0, 64.16666666666667,  60.0,
                                  55.5, 50.666666666666664, 45.5, 40.0, 34.166666666666664, 28.0,
                                  21.5, 14.666666666666666, 7.5,  0.0};
    ASSERT_EQ(small.autocorrelation().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(small.autocorrelation()[i], acf[i], 1e-12) << i;
    const auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-9) << i;
    };
    near(small.filterbank(4, true), {0, 252.2222222222222, 203.8888888888889, 0});
    near(small.filterbank(4, false), {0, 926.6666666666665, 668.3333333333333, 0});
    near(small.filterbank(3, true), {0, 202.2222222222222, 176.55555555555554, 0});
    near(small.filterbank(3, false), {0, 576.6666666666666, 477.00000000000006, 0});
}

TEST(AubioBeatTest, SilenceWalksThroughBothStates) {
    // With an all-zero frame every filterbank value is 0: the Rayleigh period falls back to rho;
    // three agreeing periods start the context-dependent state (metre 4); after that the
    // Gaussian-weighted maximum is the last lag.
    aubio_beat::BeatTracking tracker(512, 43.06640625);
    const std::vector<double> zeros(512, 0.0);
    const std::vector<double> expected{43.06640625, 43.06640625, 43.06640625,
                                       127,         127,         43.06640625};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        tracker.step(zeros);
        EXPECT_DOUBLE_EQ(tracker.period(), expected[k]) << "step " << k + 1;
        EXPECT_EQ(tracker.time_signature(), k < 2 ? 0 : 4) << "step " << k + 1;
    }
    // The Gaussian prior is centred on the agreed period.
    const auto g = tracker.gaussian();
    EXPECT_DOUBLE_EQ(g[0], std::exp(-0.5 * std::pow(1 - 43.06640625, 2) / (3.901 * 3.901)));
    EXPECT_DOUBLE_EQ(g[42], std::exp(-0.5 * std::pow(43 - 43.06640625, 2) / (3.901 * 3.901)));
}

TEST(AubioBeatTest, PeriodsThatAgreeStartTheContextState) {
    // A frame holding two ones d frames apart has one non-zero lag, d; under the Rayleigh prior
    // (rho 43) the single comb at index d outweighs the wider combs of its fractions, and with
    // zero neighbours the interpolated peak is d itself.
    const auto pair = [](std::size_t d) {
        std::vector<double> frame(512, 0.0);
        frame[100] = 1;
        frame[100 + d] = 1;
        return frame;
    };
    aubio_beat::BeatTracking tracker(512, 43.06640625);
    struct Step {
        std::size_t d;
        double period;
        int signature;
    };
    // 30 then 50: the first step doubts the (absent) context period, so the check waits two
    // steps. 2 * 60 - 50 - 30 is far from 0: no agreement, wait again. Then 60, 60 against 60,
    // 60: the context state starts with the common metre (no weight at three or four periods)
    // and the Gaussian-weighted search keeps 60.
    const std::vector<Step> steps{{30, 30, 0}, {50, 50, 0}, {60, 60, 0},
                                  {60, 60, 0}, {60, 60, 4}, {60, 60, 4}};
    for (std::size_t k = 0; k < steps.size(); ++k) {
        tracker.step(pair(steps[k].d));
        EXPECT_DOUBLE_EQ(tracker.period(), steps[k].period) << "step " << k + 1;
        EXPECT_EQ(tracker.time_signature(), steps[k].signature) << "step " << k + 1;
    }
    EXPECT_DOUBLE_EQ(tracker.context_period(), 60.0);
    EXPECT_DOUBLE_EQ(tracker.autocorrelation()[60], 1.0 / (512 - 60));
}

TEST(AubioBeatTest, ShortPeriodsAreDoubled) {
    // A prior of 10 frames with nothing in the frame: 10 -> 20 -> 40.
    aubio_beat::BeatTracking tracker(64, 10.0);
    tracker.step(std::vector<double>(64, 0.0));
    EXPECT_DOUBLE_EQ(tracker.period(), 40.0);
    aubio_beat::BeatTracking at25(64, 25.0);
    at25.step(std::vector<double>(64, 0.0));
    EXPECT_DOUBLE_EQ(at25.period(), 25.0);
}

TEST(AubioTempoTest, SilenceAndShortAudio) {
    EXPECT_EQ(error_of(aubio_tempo::aubio_bpm(std::vector<float>(511, 0.0f), 44100)),
              "aubio: no tempo found (audio too short or silent)");
    EXPECT_EQ(error_of(aubio_tempo::aubio_bpm({}, 44100)),
              "aubio: no tempo found (audio too short or silent)");
    EXPECT_EQ(error_of(aubio_tempo::aubio_bpm(click_track(120, 65535.0 / 44100), 44100)),
              "aubio: no tempo found (audio too short or silent)");
    // One to three tracking steps over silence: the prior period, 60 / (rho * 512 / 44100).
    for (std::size_t n : {65536u, 100000u, 262143u}) {
        auto bpm = aubio_tempo::aubio_bpm(std::vector<float>(n, 0.0f), 44100);
        ASSERT_TRUE(bpm) << n;
        EXPECT_EQ(*bpm, 120.0) << n;
    }
    // Four steps: the last lag, 127 frames.
    auto four = aubio_tempo::aubio_bpm(std::vector<float>(262144, 0.0f), 44100);
    ASSERT_TRUE(four);
    EXPECT_NEAR(*four, 40.692667322834644, 1e-9);
    EXPECT_EQ(error_of(aubio_tempo::aubio_bpm(std::vector<float>(70000, 0.0f), 0)),
              "aubio: invalid sample rate");
    EXPECT_EQ(error_of(aubio_tempo::aubio_bpm(std::vector<float>(70000, 0.0f), kNaN)),
              "aubio: invalid sample rate");
    EXPECT_EQ(error_of(aubio_tempo::aubio_bpm(std::vector<float>(70000, 0.0f), 264)),
              "aubio: sample rate too low for tempo tracking");
}

TEST(AubioTempoTest, ClickTracksAtKnownTempi) {
    for (double bpm : {75.0, 90.0, 100.0, 110.0, 120.0, 128.0, 140.0}) {
        auto got = aubio_tempo::aubio_bpm(click_track(bpm, 30), 44100);
        ASSERT_TRUE(got) << bpm << ": " << got.error().display();
        expect_within_one_percent(*got, bpm);
    }
}

TEST(AubioTempoTest, SamplesPastTheLastWholeHopDoNotCount) {
    auto x = click_track(120, 20);
    x.resize(x.size() / 512 * 512);
    const auto whole = aubio_tempo::aubio_bpm(x, 44100);
    ASSERT_TRUE(whole);
    for (int i = 0; i < 511; ++i)
        x.push_back(i % 2 ? 0.9f : -0.9f);
    const auto longer = aubio_tempo::aubio_bpm(x, 44100);
    ASSERT_TRUE(longer);
    EXPECT_EQ(*whole, *longer);
}

} // namespace
} // namespace ported_tempo_test
