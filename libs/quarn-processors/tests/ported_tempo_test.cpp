// The aubio-family and music-tempo-family tempo detectors: their stages on small signals whose
// values are worked out here, click tracks at known tempi, silence, and every refusal, through
// the detectors, the built-in dispatch and WAV files on disk.
#include "wav_writer.hpp"

#include "quarn_processors/builtin/aubio_beat.hpp"
#include "quarn_processors/builtin/aubio_tempo.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_processors/builtin/music_tempo.hpp"
#include "quarn_processors/builtin/music_tempo_agents.hpp"
#include "quarn_processors/builtin/music_tempo_track.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace ported_tempo_test {

namespace {

using namespace quarn_processors::builtin;
using namespace quarn_processors::testing;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A click (a 64-sample decaying ramp) at every beat of `bpm`, `seconds` long at 44100 Hz.
std::vector<float> click_track(double bpm, double seconds, double level = 0.8) {
    const auto n = static_cast<std::size_t>(seconds * 44100);
    std::vector<float> x(n, 0.0f);
    const double period = 44100.0 * 60.0 / bpm;
    for (std::size_t beat = 0;; ++beat) {
        const auto at = static_cast<std::size_t>(std::llround(static_cast<double>(beat) * period));
        if (at >= n) break;
        for (std::size_t k = 0; k < 64 && at + k < n; ++k)
            x[at + k] = static_cast<float>(level * (1.0 - static_cast<double>(k) / 64.0));
    }
    return x;
}

// A detector's tempo is right when it lies within 1 % of the click tempo. Both detectors measure
// the beat period in frames (aubio in detection-function frames of 512 samples, music-tempo in
// onset frames of 0.01 s), and one frame is 2.9 % of the beat at 170 BPM: each reads the period
// between its frames.
void expect_within_one_percent(double got, double bpm) {
    EXPECT_NEAR(got, bpm, 0.01 * bpm) << bpm;
}

std::string error_of(const quarn_processors::errors::Result<double>& r) {
    return r ? "no error" : r.error().display();
}

// ---- aubio family --------------------------------------------------------------------------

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

// ---- music-tempo family --------------------------------------------------------------------

TEST(MusicTempoFluxTest, WindowAndFrames) {
    const auto& w = music_tempo::analysis_window();
    ASSERT_EQ(w.size(), 2048u);
    // Hamming with the exact coefficients 25/46 and 21/46, scaled by sqrt(2048) / (2048 * 0.54).
    const auto hamming = [](double i) {
        return (25.0 / 46 - 21.0 / 46 * std::cos(2 * std::numbers::pi * i / 2048)) / (2048 * 0.54) *
               std::sqrt(2048.0);
    };
    for (std::size_t i : {0u, 1u, 511u, 1024u, 1607u, 2047u})
        EXPECT_NEAR(w[i], hamming(static_cast<double>(i)), 1e-15) << i;

    EXPECT_TRUE(music_tempo::spectral_flux({}).empty());
    EXPECT_EQ(music_tempo::spectral_flux(std::vector<float>(1, 0.0f)).size(), 1u);
    EXPECT_EQ(music_tempo::spectral_flux(std::vector<float>(441, 0.0f)).size(), 1u);
    EXPECT_EQ(music_tempo::spectral_flux(std::vector<float>(442, 0.0f)).size(), 2u);

    // An impulse at the first sample sits at padded position 1607, then 1166, 725 and 284 of
    // the successive frames; every bin's magnitude is the window's value there. Only the rise
    // into the first frame and from 1607 to 1166 (closer to the window's centre) add flux.
    std::vector<float> impulse(441 * 4, 0.0f);
    impulse[0] = 1.0f;
    const auto flux = music_tempo::spectral_flux(impulse);
    ASSERT_EQ(flux.size(), 4u);
    EXPECT_NEAR(flux[0], 1025 * hamming(1607), 1e-9);
    EXPECT_NEAR(flux[1], 1025 * (hamming(1166) - hamming(1607)), 1e-9);
    EXPECT_NEAR(flux[2], 0.0, 1e-9);
    EXPECT_NEAR(flux[3], 0.0, 1e-9);
}

TEST(MusicTempoFluxTest, Normalise) {
    const auto n = music_tempo::normalise({1, 2, 3});
    const double sd = std::sqrt(2.0 / 3.0);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_DOUBLE_EQ(n[0], -1 / sd);
    EXPECT_DOUBLE_EQ(n[1], 0.0);
    EXPECT_DOUBLE_EQ(n[2], 1 / sd);
    // No variance: the divisor is 1.
    EXPECT_EQ(music_tempo::normalise({0, 0, 0}), (std::vector<double>{0, 0, 0}));
    EXPECT_TRUE(music_tempo::normalise({}).empty());
}

TEST(MusicTempoFluxTest, Peaks) {
    std::vector<double> one(10, 0.0);
    one[3] = 5;
    EXPECT_EQ(music_tempo::peaks(one), (std::vector<std::size_t>{3}));

    std::vector<double> two(30, 0.0);
    two[3] = 5;
    two[20] = 4;
    EXPECT_EQ(music_tempo::peaks(two), (std::vector<std::size_t>{3, 20}));

    // Seven frames after a peak of 5 the running average (5 * 0.84^6 * 0.84 + 0.16) is still
    // above a bump of 1, although the bump is the highest value of its own window and well
    // above its local mean.
    std::vector<double> shadowed(30, 0.0);
    shadowed[3] = 5;
    shadowed[10] = 1;
    EXPECT_EQ(music_tempo::peaks(shadowed), (std::vector<std::size_t>{3}));

    // A higher neighbour within six frames wins.
    std::vector<double> close(30, 0.0);
    close[10] = 3;
    close[14] = 4;
    EXPECT_EQ(music_tempo::peaks(close), (std::vector<std::size_t>{14}));

    // Not above the local mean by more than 0.35.
    std::vector<double> flat(30, 0.3);
    flat[10] = 0.6;
    EXPECT_TRUE(music_tempo::peaks(flat).empty());
    EXPECT_TRUE(music_tempo::peaks({}).empty());
}

TEST(MusicTempoTrackTest, RhythmicEvents) {
    const auto c = music_tempo_track::rhythmic_events(std::vector<double>{0.0, 1.0, 2.0});
    EXPECT_EQ(c.intervals, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(c.sizes, (std::vector<double>{2.0, 1.0}));

    // Too short intervals are skipped; a too long one ends the row.
    const auto none = music_tempo_track::rhythmic_events(std::vector<double>{0.0, 0.05, 3.0});
    EXPECT_TRUE(none.intervals.empty());

    // Intervals 0.5, 1.03 and 0.53 make three clusters (0.53 is 0.03 from 0.5); then 1.55 a
    // fourth, 1.05 joins 1.03, and 0.52 joins 0.53, strictly closer than the first match 0.5.
    const auto d = music_tempo_track::rhythmic_events(std::vector<double>{0.0, 0.5, 1.03, 1.55});
    ASSERT_EQ(d.intervals.size(), 4u);
    EXPECT_NEAR(d.intervals[0], 0.5, 1e-12);
    EXPECT_NEAR(d.intervals[1], 0.525, 1e-12);
    EXPECT_NEAR(d.intervals[2], 1.04, 1e-12);
    EXPECT_NEAR(d.intervals[3], 1.55, 1e-12);
    EXPECT_EQ(d.sizes, (std::vector<double>{1, 2, 2, 1}));
}

TEST(MusicTempoTrackTest, MergeSkipsTheClusterThatMovesUp) {
    std::vector<double> iv{0.5, 0.52, 0.51};
    std::vector<double> sz{1, 3, 1};
    music_tempo_track::merge_clusters(iv, sz);
    ASSERT_EQ(iv.size(), 2u);
    EXPECT_NEAR(iv[0], (0.5 + 3 * 0.52) / 4, 1e-12);
    EXPECT_EQ(iv[1], 0.51);
    EXPECT_EQ(sz, (std::vector<double>{4, 1}));

    std::vector<double> apart{0.3, 0.4, 0.5};
    std::vector<double> ones{1, 1, 1};
    music_tempo_track::merge_clusters(apart, ones);
    EXPECT_EQ(apart, (std::vector<double>{0.3, 0.4, 0.5}));
}

TEST(MusicTempoTrackTest, ScoresAndHypotheses) {
    // 1.0 and 2.0 are related with d = 2, factor 4.
    auto s =
        music_tempo_track::cluster_scores(std::vector<double>{1.0, 2.0}, std::vector<double>{2, 1});
    EXPECT_EQ(s.scores, (std::vector<double>{24, 18}));
    EXPECT_EQ(s.ranked, (std::vector<std::size_t>{0, 1}));
    const std::vector<double> iv{1.0, 2.0};
    EXPECT_DOUBLE_EQ(music_tempo_track::tempo_hypothesis(0, iv, s.scores), 1.0);
    EXPECT_DOUBLE_EQ(music_tempo_track::tempo_hypothesis(1, iv, s.scores), 1.0);

    // The ranking is taken on the initial scores: 1.0 (20) first, then 0.25 and 0.5 (10 each)
    // in index order, although the bonuses then give 18, 22 and 26.
    const std::vector<double> three{0.25, 0.5, 1.0};
    s = music_tempo_track::cluster_scores(three, std::vector<double>{1, 1, 2});
    EXPECT_EQ(s.scores, (std::vector<double>{18, 22, 26}));
    EXPECT_EQ(s.ranked, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_DOUBLE_EQ(music_tempo_track::tempo_hypothesis(2, three, s.scores), 1.0);
    // (0.25 * 18 + 0.5 / 2 * 22 + 1.0 / 4 * 26) / 66 = 0.25, doubled to 0.5
    EXPECT_DOUBLE_EQ(music_tempo_track::tempo_hypothesis(0, three, s.scores), 0.5);

    // A ratio of 5 or more adds one member's worth.
    s = music_tempo_track::cluster_scores(std::vector<double>{0.2, 1.0}, std::vector<double>{1, 1});
    EXPECT_EQ(s.scores, (std::vector<double>{11, 11}));
    // A ratio of 9 is no relation.
    s = music_tempo_track::cluster_scores(std::vector<double>{0.1, 0.9}, std::vector<double>{1, 1});
    EXPECT_EQ(s.scores, (std::vector<double>{10, 10}));

    EXPECT_DOUBLE_EQ(
        music_tempo_track::tempo_hypothesis(0, std::vector<double>{0.25}, std::vector<double>{10}),
        0.5);
    EXPECT_DOUBLE_EQ(
        music_tempo_track::tempo_hypothesis(0, std::vector<double>{1.6}, std::vector<double>{10}),
        0.8);
    EXPECT_DOUBLE_EQ(
        music_tempo_track::tempo_hypothesis(0, std::vector<double>{0.7}, std::vector<double>{10}),
        0.7);
}

TEST(MusicTempoTrackTest, TenHypothesesAndTheirTies) {
    // Intervals far apart enough that no two are related; only the ranking matters here.
    std::vector<double> iv;
    for (int i = 0; i < 12; ++i)
        iv.push_back(0.3 + 0.031 * i);
    std::vector<double> distinct{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    auto s = music_tempo_track::cluster_scores(iv, distinct);
    EXPECT_EQ(s.ranked, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<double> tied{1, 5, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    s = music_tempo_track::cluster_scores(iv, tied);
    EXPECT_EQ(s.ranked, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(MusicTempoAgentsTest, ConsideringAnEvent) {
    using music_tempo_agents::TempoAgent;
    const TempoAgent fresh = music_tempo_agents::make_agent(0.5, 0.0, 2.0);
    EXPECT_EQ(fresh, (TempoAgent{0.5, 0.5, 0.0, 0.0, 2.0, 0.075, 0.15}));

    // 0.02 late: accepted, no copy, the interval moves by a fiftieth of the error.
    std::vector<TempoAgent> agents{fresh};
    EXPECT_TRUE(music_tempo_agents::consider(agents, 0, 0.52, 1.0));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_DOUBLE_EQ(agents[0].interval, 0.5 + 0.02 / 50);
    EXPECT_DOUBLE_EQ(agents[0].last_beat, 0.52);
    EXPECT_DOUBLE_EQ(agents[0].last_event, 0.52);
    EXPECT_NEAR(agents[0].score, 2.0 + 1.0 * (1 - 0.5 * (0.02 / 0.15)), 1e-12);

    // 0.05 early at the second beat: accepted, and the agent as it was is copied.
    agents = {fresh};
    EXPECT_TRUE(music_tempo_agents::consider(agents, 0, 0.95, 1.0));
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[1], fresh);
    EXPECT_NEAR(agents[0].score, 2.0 + 1.0 * (1 - 0.5 * (0.05 / 0.075)), 1e-12);

    // Outside the windows, or before the next beat: refused, unchanged.
    for (double t : {0.3, 0.1, 0.0}) {
        agents = {fresh};
        EXPECT_FALSE(music_tempo_agents::consider(agents, 0, t, 1.0)) << t;
        EXPECT_EQ(agents, std::vector<TempoAgent>{fresh}) << t;
    }
    // More than ten seconds after its last event the agent expires.
    agents = {fresh};
    EXPECT_FALSE(music_tempo_agents::consider(agents, 0, 10.5, 1.0));
    EXPECT_EQ(agents[0].score, -1);

    // A drift past a fifth of the starting interval is not followed: 0.0999 + 0.01 / 50.
    TempoAgent drifted = fresh;
    drifted.interval = 0.5 - 0.0999;
    agents = {drifted};
    EXPECT_TRUE(music_tempo_agents::consider(agents, 0, 0.4001 - 0.01, 1.0));
    EXPECT_DOUBLE_EQ(agents[0].interval, drifted.interval);
}

TEST(MusicTempoAgentsTest, RemoveSimilar) {
    using music_tempo_agents::TempoAgent;
    const auto agent = [](double interval, double last_beat, double score) {
        TempoAgent a = music_tempo_agents::make_agent(interval, last_beat, score);
        return a;
    };
    std::vector<TempoAgent> agents{agent(0.6, 1.0, 5), agent(0.51, 1.02, 3), agent(0.5, 1.0, 2),
                                   agent(0.505, 2.0, 1), agent(0.7, 1.0, -0.5)};
    music_tempo_agents::remove_similar(agents);
    // Sorted by interval; 0.5 (score 2) loses to 0.51 (score 3); 0.505 beats at another time.
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].interval, 0.505);
    EXPECT_EQ(agents[1].interval, 0.51);
    EXPECT_EQ(agents[2].interval, 0.6);

    // Equal scores: the later one goes.
    std::vector<TempoAgent> tie{agent(0.5, 1.0, 2), agent(0.51, 1.0, 2)};
    music_tempo_agents::remove_similar(tie);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].interval, 0.5);

    std::vector<TempoAgent> nan{agent(0.5, 1.0, kNaN), agent(0.8, 1.0, 0)};
    music_tempo_agents::remove_similar(nan);
    ASSERT_EQ(nan.size(), 1u);
    EXPECT_EQ(nan[0].interval, 0.8);
}

TEST(MusicTempoAgentsTest, TrackBeat) {
    std::vector<double> times, saliences;
    for (int i = 0; i < 40; ++i) {
        times.push_back(0.5 * i);
        saliences.push_back(1.0);
    }
    const auto interval =
        music_tempo_agents::track_beat(times, saliences, std::vector<double>{0.5, 0.75, 0.9});
    ASSERT_TRUE(interval);
    EXPECT_NEAR(*interval, 0.5, 1e-9);

    // Every agent's last event lies more than ten seconds before the next event.
    EXPECT_FALSE(music_tempo_agents::track_beat(std::vector<double>{0.0, 0.5, 12.0},
                                                std::vector<double>{1, 1, 1},
                                                std::vector<double>{0.5}));
    EXPECT_FALSE(music_tempo_agents::track_beat({}, {}, std::vector<double>{0.5}));
    EXPECT_FALSE(music_tempo_agents::track_beat(times, saliences, {}));
}

TEST(MusicTempoTest, Refusals) {
    EXPECT_EQ(error_of(music_tempo::music_tempo_bpm({})), "MusicTempo: audio is empty");
    EXPECT_EQ(error_of(music_tempo::music_tempo_bpm(std::vector<float>(1, 0.5f))),
              "MusicTempo: failed to find peaks");
    EXPECT_EQ(error_of(music_tempo::music_tempo_bpm(std::vector<float>(441000, 0.0f))),
              "MusicTempo: failed to find peaks");
    // Two clicks 3.5 s apart: two onsets, no interval of at most 2.5 s.
    std::vector<float> apart(44100 * 5, 0.0f);
    for (std::size_t at : {22050u, 22050u + 154350u})
        for (std::size_t k = 0; k < 64; ++k)
            apart[at + k] = static_cast<float>(0.8 * (1.0 - k / 64.0));
    EXPECT_EQ(error_of(music_tempo::music_tempo_bpm(apart)),
              "MusicTempo: failed to find inter-onset intervals");
}

TEST(MusicTempoTest, TempoOfABeatInterval) {
    EXPECT_EQ(music_tempo::tempo_of_interval(0.5), 120.0);
    EXPECT_EQ(music_tempo::tempo_of_interval(0.4839), 123.993); // 123.99256...
    EXPECT_EQ(music_tempo::tempo_of_interval(0.7), 85.714);     // 85.71428...
    EXPECT_EQ(music_tempo::tempo_of_interval(1.0), 60.0);
    // 60 / 0.96 = 62.5 exactly; 62500 stays whole
    EXPECT_EQ(music_tempo::tempo_of_interval(0.96), 62.5);
}

TEST(MusicTempoTest, ClickTracksAtKnownTempi) {
    for (double bpm : {60.0, 90.0, 100.0, 110.0, 120.0, 128.0, 140.0, 170.0}) {
        auto got = music_tempo::music_tempo_bpm(click_track(bpm, 20));
        ASSERT_TRUE(got) << bpm << ": " << got.error().display();
        expect_within_one_percent(*got, bpm);
        // three decimal places
        EXPECT_NEAR(*got * 1000, std::round(*got * 1000), 1e-6) << bpm;
    }
}

// ---- dispatch ------------------------------------------------------------------------------

TEST(PortedDispatchTest, RangeCheck) {
    for (double bad : {0.5, 1000.5, kNaN, kInf, -kInf, 0.0, -120.0}) {
        EXPECT_EQ(detect::ported_tempo("aubio", bad).error().display(),
                  "aubio returned an out-of-range tempo")
            << bad;
        EXPECT_EQ(detect::ported_tempo("MusicTempo", bad).error().display(),
                  "MusicTempo returned an out-of-range tempo")
            << bad;
    }
    for (double good : {1.0, 1000.0, 123.993}) {
        auto v = detect::ported_tempo("aubio", good);
        ASSERT_TRUE(v) << good;
        const auto& bpm = std::get<BpmDetectionValueV1>(v->value);
        EXPECT_EQ(bpm.schema_version, 1);
        EXPECT_EQ(double(bpm.bpm), good);
        EXPECT_FALSE(bpm.confidence);
        EXPECT_TRUE(bpm.alternatives.empty());
    }
    const auto passed = detect::ported_tempo(
        "aubio", std::unexpected(quarn_processors::errors::ProcessorError::message("aubio: x")));
    EXPECT_EQ(passed.error().display(), "aubio: x");
}

TEST(PortedDispatchTest, ProvidersRunTheirDetectors) {
    const auto clicks = click_track(120, 20);
    for (const char* id : {"vx.quarn.builtin.aubio", "vx.quarn.builtin.musictempo"}) {
        auto v =
            detect::run_builtin_detector(id, ProcessorAnalysisCapability::BpmDetect, clicks, 44100);
        ASSERT_TRUE(v) << id << ": " << v.error().display();
        const auto& bpm = std::get<BpmDetectionValueV1>(v->value);
        expect_within_one_percent(double(bpm.bpm), 120.0);
        EXPECT_FALSE(bpm.confidence) << id;
        EXPECT_TRUE(bpm.alternatives.empty()) << id;
    }
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.musictempo",
                                           ProcessorAnalysisCapability::KeyDetect, clicks, 44100)
                  .error()
                  .display(),
              "built-in provider vx.quarn.builtin.musictempo does not support key-detect");
    // The detectors' own errors pass through.
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.aubio",
                                           ProcessorAnalysisCapability::BpmDetect,
                                           std::vector<float>(1000, 0.0f), 44100)
                  .error()
                  .display(),
              "aubio: no tempo found (audio too short or silent)");
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.musictempo",
                                           ProcessorAnalysisCapability::BpmDetect, {}, 44100)
                  .error()
                  .display(),
              "MusicTempo: audio is empty");
    // At 265 Hz a single hop of silence runs one step on a prior of 0.259 frames, doubled seven
    // times to 33.125: 60 * 265 / (33.125 * 512) = 0.9375 BPM, below the accepted range.
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.aubio",
                                           ProcessorAnalysisCapability::BpmDetect,
                                           std::vector<float>(512, 0.0f), 265)
                  .error()
                  .display(),
              "aubio returned an out-of-range tempo");
    // Identifiers are compared byte for byte.
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.Aubio",
                                           ProcessorAnalysisCapability::BpmDetect, clicks, 44100)
                  .error()
                  .display(),
              "built-in provider vx.quarn.builtin.Aubio does not support bpm-detect");
}

TEST(PortedDispatchTest, WorkerDetectsAFileOnDisk) {
    quarn_test::TempDir dir;
    std::vector<double> clicks;
    for (float v : click_track(100, 20))
        clicks.push_back(v);
    // Written at 48000 Hz: the decoder brings it to 44100 Hz first.
    std::vector<double> at48;
    for (std::size_t j = 0; j * 44100 / 48000 < clicks.size(); ++j) {
        const double p = static_cast<double>(j) * 44100 / 48000;
        const auto i = static_cast<std::size_t>(p);
        const double b = i + 1 < clicks.size() ? clicks[i + 1] : clicks[i];
        at48.push_back(clicks[i] + (b - clicks[i]) * (p - static_cast<double>(i)));
    }
    write_bytes(dir / "clicks.wav", pcm16(at48, 48000));
    detect::WorkerDetector worker;
    for (const char* id : {"vx.quarn.builtin.aubio", "vx.quarn.builtin.musictempo"}) {
        auto doc = worker.detect(id, (dir / "clicks.wav").string(),
                                 {ProcessorAnalysisCapability::BpmDetect});
        ASSERT_TRUE(doc) << id << ": " << doc.error().message;
        auto read = quarn_processor_api::processor::parse_processor_analysis_results_v1(*doc);
        ASSERT_TRUE(read) << read.error().display();
        ASSERT_EQ(read->size(), 1u);
        expect_within_one_percent(double(std::get<BpmDetectionValueV1>((*read)[0].value).bpm),
                                  100.0);
    }
    write_bytes(dir / "short.wav", pcm16(std::vector<double>(2000, 0.0)));
    auto failed = worker.detect("vx.quarn.builtin.aubio", (dir / "short.wav").string(),
                                {ProcessorAnalysisCapability::BpmDetect});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "detector_failed");
    EXPECT_EQ(failed.error().message, "aubio: no tempo found (audio too short or silent)");
    EXPECT_FALSE(failed.error().retryable);
    auto key = worker.detect("vx.quarn.builtin.aubio", (dir / "clicks.wav").string(),
                             {ProcessorAnalysisCapability::KeyDetect});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "built-in provider vx.quarn.builtin.aubio does not support "
                                   "key-detect");
}

} // namespace

} // namespace ported_tempo_test
