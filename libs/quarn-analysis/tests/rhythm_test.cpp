#include "quarn_analysis/beat_track.hpp"
#include "quarn_analysis/downbeat.hpp"
#include "quarn_analysis/grid.hpp"
#include "quarn_analysis/onset.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_analysis/rhythm.hpp"
#include "quarn_analysis/segment_tempo.hpp"
#include "quarn_analysis/snap.hpp"
#include "quarn_analysis/tempogram.hpp"
#include "quarn_analysis/total_order.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace rhythm_test {

namespace {

using namespace quarn_analysis;

// Negative NaN first, then -inf up to -0, +0 up to +inf, positive NaN last; repeated values,
// subnormals and NaNs of other payloads among them. The order is that of the keys compared one
// pair at a time, and the values keep their bits.
TEST(TotalOrder, SortsAndTakesMediansByTheKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double payload = std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | 5u);
    std::vector<double> v{3.5,  -0.0,    nan,      -inf,  0.0,     -nan, tiny, -tiny, inf, 3.5,
                          -2.0, payload, -payload, 1e300, -1e-300, 0.0,  -0.0, 7.0,   -nan};
    auto want = v;
    std::stable_sort(want.begin(), want.end(), order::total_less);
    auto got = v;
    order::sort_total(got);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << i;
    EXPECT_TRUE(std::signbit(got.front()) && std::isnan(got.front()));
    EXPECT_TRUE(!std::signbit(got.back()) && std::isnan(got.back()));
    std::vector<double> odd{5.0, -1.0, 2.0}, even{4.0, 1.0, -3.0, 2.0}, none;
    EXPECT_EQ(order::median_in_place(odd), 2.0);
    EXPECT_EQ(order::median_in_place(even), 1.5);
    EXPECT_EQ(order::median_in_place(none), 0.0);
}

TEST(Tempogram, FlatEnvelopeFollowsThePriorAlone) {
    std::vector<double> zeros(500, 0.0);
    EXPECT_DOUBLE_EQ(tempogram::tempo(zeros, 512, tempogram::kStandard, 22050.0),
                     117.45383522727273);
    EXPECT_DOUBLE_EQ(tempogram::tempo({}, 512, tempogram::kStandard, 22050.0), 117.45383522727273);
    tempogram::TempoSettings tiny{120, 1, 0.01, 320};
    EXPECT_EQ(tempogram::tempo(zeros, 512, tiny, 22050.0), 0.0);
}

TEST(Tempogram, HelpersFollowTheirTables) {
    using tempogram::local_maxima;
    EXPECT_EQ(local_maxima(std::vector<double>{1, 3, 3, 2}, 0, 4), std::vector<std::size_t>{1});
    EXPECT_TRUE(local_maxima(std::vector<double>{5, 4}, 0, 2).empty());
    EXPECT_EQ(local_maxima(std::vector<double>{1, 2}, 0, 2), std::vector<std::size_t>{1});
    EXPECT_TRUE(tempogram::successive_differences(std::vector<double>{4}).empty());
    EXPECT_EQ(beat_track::median({}), 0.0);
    EXPECT_EQ(beat_track::median({3, 1}), 2.0);
    EXPECT_EQ(beat_track::median({2, std::nan(""), 1}), 2.0);
}

TEST(BeatTrack, RefusesNoTempoAndSilence) {
    std::vector<double> env(200, 0.0);
    EXPECT_TRUE(beat_track::beat_track(env, 43.0, 120.0, 100.0).empty());
    env[50] = 1.0;
    EXPECT_TRUE(beat_track::beat_track(env, 43.0, 0.0, 100.0).empty());
    EXPECT_TRUE(beat_track::beat_track(env, 43.0, -5.0, 100.0).empty());
    auto ticks = beat_track::beat_ticks(std::vector<double>(300, 0.0), 512, 22050.0);
    EXPECT_TRUE(ticks.times.empty());
    EXPECT_EQ(ticks.agreement, 0.0);
}

// Click tracks at known tempi: the tracker, the regular grid and the downbeats recover them; a
// tempo on a lag comes out exact with every tick on a click.
TEST(BeatTrack, ClickTracksAtKnownTempi) {
    const double on_lag = 22050.0 * 60.0 / (20.0 * 512.0); // 129.19921875
    for (double bpm : {90.0, 120.0, on_lag, 140.0}) {
        const auto y = test::click_track(bpm, 30.0, 22050.0, 4, 0.25);
        onset::OnsetParams coarse;
        const auto env = onset::onset_strength(y, coarse, 22050.0);
        const auto ticks = beat_track::beat_ticks(env, 512, 22050.0);
        ASSERT_GT(ticks.times.size(), 20u) << bpm;
        double mean_interval = (ticks.times.back() - ticks.times.front()) /
                               static_cast<double>(ticks.times.size() - 1);
        EXPECT_NEAR(60.0 / mean_interval, bpm, bpm * 0.015) << bpm;
        EXPECT_GT(ticks.agreement, 0.4) << bpm;

        onset::OnsetParams fine_p;
        fine_p.hop = 128;
        const auto fine = onset::onset_strength(y, fine_p, 22050.0);
        const auto g = grid::analyse_rhythm(ticks, fine, 172.265625, 30.0);
        EXPECT_NEAR(g.bpm, bpm, bpm * 0.03) << bpm;
        EXPECT_TRUE(g.stable) << bpm << " confidence " << g.confidence;
        if (bpm == on_lag) {
            EXPECT_NEAR(g.bpm, bpm, 0.2);
            EXPECT_LT(g.scatter, 0.03);
            for (double t : g.ticks) {
                const double k = (t - 0.25) / (60.0 / bpm);
                EXPECT_NEAR(k, std::round(k), 0.1) << bpm << " tick " << t;
            }
        }
    }
}

// Tempi that fall between two lags of the 43 frames-per-second envelope (126 BPM is 20.5 frames):
// the tempogram reads its peak between the lags, close enough for the grid's search (1 % around
// it), and the grid keeps every tick on a click over a whole minute, so it does not slide against
// the music.
TEST(BeatTrack, TempiBetweenLagsComeOutExact) {
    for (double bpm : {93.0, 126.0, 140.0, 165.0}) {
        const double offset = 0.25, seconds = 60.0;
        const auto y = test::click_track(bpm, seconds, 22050.0, 4, offset);
        onset::OnsetParams coarse;
        const auto env = onset::onset_strength(y, coarse, 22050.0);
        EXPECT_NEAR(tempogram::tempo(env, 512, tempogram::kStandard, 22050.0), bpm, 0.01 * bpm);
        const auto ticks = beat_track::beat_ticks(env, 512, 22050.0);
        onset::OnsetParams fine_p;
        fine_p.hop = 128;
        const auto fine = onset::onset_strength(y, fine_p, 22050.0);
        const auto g = grid::analyse_rhythm(ticks, fine, 172.265625, seconds);
        EXPECT_NEAR(g.bpm, bpm, 0.001 * bpm);
        ASSERT_GT(g.ticks.size(), 40u) << bpm;
        // The onset envelope marks a click a few milliseconds after it starts; the grid stays
        // within 20 ms of the clicks from the first tick to the last.
        for (double t : g.ticks) {
            const double period = 60.0 / bpm;
            const double k = std::round((t - offset) / period);
            EXPECT_NEAR(t, offset + k * period, 0.020) << bpm << " tick " << t;
        }
    }
}

// A steady pulse above about 170 BPM repeats at twice its period too, and the tempogram's prior
// prefers the half tempo: the grid lists every beat, not every other one. Weaker notes between
// the beats of a slower song do not double it.
TEST(BeatTrack, FastSteadyPulseKeepsEveryBeat) {
    auto grid_of = [](const std::vector<float>& y, double seconds) {
        onset::OnsetParams coarse;
        const auto env = onset::onset_strength(y, coarse, 22050.0);
        const auto ticks = beat_track::beat_ticks(env, 512, 22050.0);
        onset::OnsetParams fine_p;
        fine_p.hop = 128;
        const auto fine = onset::onset_strength(y, fine_p, 22050.0);
        return grid::analyse_rhythm(ticks, fine, 172.265625, seconds);
    };
    for (double bpm : {176.0, 180.0, 190.0}) {
        const auto g = grid_of(test::click_track(bpm, 30.0, 22050.0, 1, 0.25), 30.0);
        EXPECT_NEAR(g.bpm, bpm, 0.005 * bpm);
        EXPECT_GE(static_cast<double>(g.ticks.size()), 0.95 * 30.0 * bpm / 60.0) << bpm;
    }
    for (double bpm : {90.0, 100.0, 115.0}) {
        auto y = test::click_track(bpm, 30.0, 22050.0, 1, 0.25);
        auto between = test::click_track(bpm, 30.0, 22050.0, 1, 0.25 + 30.0 / bpm);
        for (auto& v : between)
            v *= 0.4f;
        test::add(y, between);
        EXPECT_NEAR(grid_of(y, 30.0).bpm, bpm, 0.005 * bpm);
    }
}

TEST(Downbeats, AccentedBeatsWin) {
    std::vector<double> ticks;
    for (int i = 0; i < 16; ++i)
        ticks.push_back(0.5 * i + 0.25);
    std::vector<double> kick(250, 0.1);
    for (int i = 2; i < 16; i += 4)
        kick[static_cast<std::size_t>(ticks[i] * 25.0)] = 5.0;
    const auto d = downbeat::find_downbeats(ticks, kick, 4, 25.0);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_DOUBLE_EQ(d[0], ticks[2]);
    // All-zero kick: phase 0; seven ticks: the first tick alone.
    EXPECT_DOUBLE_EQ(downbeat::find_downbeats(ticks, std::vector<double>(250, 0.0), 4, 25.0)[0],
                     ticks[0]);
    EXPECT_EQ(downbeat::find_downbeats(std::span(ticks).first(7), kick, 4, 25.0),
              std::vector<double>{ticks[0]});
    EXPECT_TRUE(downbeat::find_downbeats({}, kick, 4, 25.0).empty());
}

TEST(RhythmGrid, FewBeatsFallBack) {
    beat_track::BeatTicks b;
    b.times = {0.5, 1.0, 1.5};
    b.bpm = 120.0;
    b.agreement = 0.0;
    const auto g = grid::analyse_rhythm(b, std::vector<double>(100, 1.0), 172.265625, 2.0);
    EXPECT_EQ(g.ticks, b.times);
    EXPECT_EQ(g.confidence, 0.0);
    EXPECT_FALSE(g.stable);
    const auto t = rhythm::tempo_record(g, std::vector<double>{0.5});
    EXPECT_EQ(t.tick_scatter_ms.value(), 0.0);
    EXPECT_EQ(t.meter, 4);
    EXPECT_EQ(t.bpm.value(), 120.0);
}

TEST(Snap, SpansMoveOntoDownbeatsAndCountBars) {
    std::vector<double> D;
    for (int i = 0; i < 20; ++i)
        D.push_back(0.3 + 2.0 * i);
    std::vector<snap::SegmentSpan> spans{{std::nullopt, std::nullopt, 0.0, 11.9, 0},
                                         {std::nullopt, std::nullopt, 11.9, 12.5, 1},
                                         {std::nullopt, std::nullopt, 12.5, 30.0, 2}};
    const auto out = snap::snap_to_downbeats(spans, D, 40.0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start, 0.0);
    EXPECT_DOUBLE_EQ(out[1].start, 12.3);
    // The first span snapped onto the first downbeat (bar 1) before the chain was re-linked.
    EXPECT_EQ(out[0].bar, 1u);
    EXPECT_EQ(out[1].bar, 7u);
    EXPECT_EQ(out[1].end, 40.0);
    EXPECT_EQ(out[1].bars, 14u);
    // One downbeat: unchanged.
    EXPECT_EQ(snap::snap_to_downbeats(spans, std::span(D).first(1), 40.0), spans);
}

} // namespace

namespace {

using namespace quarn_analysis;

TEST(RhythmGrid, NoCountablePhaseKeepsTheRefinedPhaseWithoutConfidence) {
    beat_track::BeatTicks b;
    for (int i = 0; i < 12; ++i)
        b.times.push_back(0.5 * i + 0.1);
    b.bpm = 120.0;
    // Ten frames of fine envelope hold fewer than four countable ticks at any phase.
    const auto g = grid::analyse_rhythm(b, std::vector<double>(10, 1.0), 172.265625, 6.0);
    EXPECT_EQ(g.confidence, 0.0);
    EXPECT_FALSE(g.stable);
    EXPECT_NEAR(g.bpm, 120.0, 0.01);
    ASSERT_FALSE(g.ticks.empty());
    EXPECT_NEAR(g.ticks[0], 0.1, 1e-6);
}

TEST(SectionTempo, LongSectionsGetTheirTempoShortOnesNone) {
    const double bpm = 22050.0 * 60.0 / (20.0 * 512.0);
    const auto y = test::click_track(bpm, 20.0, 22050.0);
    onset::OnsetParams coarse_p, fine_p;
    fine_p.hop = 128;
    const auto coarse = onset::onset_strength(y, coarse_p, 22050.0);
    const auto fine = onset::onset_strength(y, fine_p, 22050.0);
    const segment_tempo::OnsetData od{coarse, fine};
    const auto whole =
        segment_tempo::section_tempo(od, 0.0, 20.0, 0.0); // no track tempo: 120 prior
    ASSERT_TRUE(whole);
    EXPECT_NEAR(whole->first, bpm, 0.5);
    EXPECT_GT(whole->second, 0.5);
    EXPECT_FALSE(segment_tempo::section_tempo(od, 0.0, 3.5, bpm));
    EXPECT_FALSE(segment_tempo::section_tempo(od, 19.0, 40.0, bpm));
    // Silence: the prior alone picks a tempo, and nothing stands out on its grid.
    const std::vector<double> zeros(2000, 0.0), zeros_fine(8000, 0.0);
    const segment_tempo::OnsetData silent{zeros, zeros_fine};
    const auto flat = segment_tempo::section_tempo(silent, 0.0, 40.0, 120.0);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->second, 0.0);
}

TEST(Snap, SpansBeforeTheFirstDownbeatAndShortSpans) {
    const std::vector<double> D{10.0, 12.0, 14.0, 16.0, 18.0, 20.0};
    std::vector<snap::SegmentSpan> spans{{std::nullopt, std::nullopt, 0.0, 5.0, 0},
                                         {std::nullopt, std::nullopt, 5.0, 5.5, 1},
                                         {std::nullopt, std::nullopt, 5.5, 14.0, 2},
                                         {std::nullopt, std::nullopt, 14.2, 30.0, 3}};
    const auto out = snap::snap_to_downbeats(spans, D, 30.0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].bar, 0u);  // before the first downbeat
    EXPECT_EQ(out[0].end, 5.5); // the short span's time went to the span before it
    EXPECT_EQ(out[2].start, 14.0);
    EXPECT_EQ(out[2].bar, 3u);
    EXPECT_EQ(out[2].end, 30.0);
    EXPECT_EQ(out[2].bars, 8u);
    // All spans of a second or less: none remain.
    std::vector<snap::SegmentSpan> tiny{{std::nullopt, std::nullopt, 0.0, 0.5, 0},
                                        {std::nullopt, std::nullopt, 0.5, 1.0, 1}};
    EXPECT_TRUE(snap::snap_to_downbeats(tiny, D, 1.0).empty());
}

} // namespace

} // namespace rhythm_test

namespace rhythm_test {

namespace {

// A grid score by its definition, one phase at a time: the ticks k·p + phi in order, each
// counting the largest of its frame and the two beside it (NaN skipped) while inside the
// envelope.
double plain_grid_score(double p, double phi, const std::vector<double>& r, double f, double span) {
    const auto n = std::max<std::size_t>(static_cast<std::size_t>(std::floor(span / p)), 1);
    double sum = 0.0;
    std::size_t m = 0;
    const auto len = static_cast<std::int64_t>(r.size());
    for (std::size_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::int64_t>((static_cast<double>(k) * p + phi) * f);
        if (i < 1 || i + 1 >= len) continue;
        double best = -std::numeric_limits<double>::infinity();
        for (std::int64_t j = i - 1; j <= i + 1; ++j)
            if (r[static_cast<std::size_t>(j)] > best) best = r[static_cast<std::size_t>(j)];
        sum += best;
        ++m;
    }
    return m >= 4 ? sum / static_cast<double>(m) : -1.0;
}

} // namespace

// All the phases of a period scored together give each phase's own score, bit for bit: with NaN
// in the envelope (one frame, and three side by side), phases whose ticks run past its end
// sooner or later than the others', a span longer than the envelope, and a span too short for
// four ticks.
TEST(GridScores, EveryPhaseScoresAsOnItsOwn) {
    std::vector<double> r(2000);
    std::uint64_t state = 12345;
    for (auto& v : r) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    r[300] = std::nan("");
    r[900] = r[901] = r[902] = std::nan("");
    const auto peaks = grid::neighbourhood_peaks(r);
    const double f = 172.265625;
    const struct {
        double p;
        double span;
    } cases[] = {{0.5, 2000 / f}, {0.4873, 2000 / f + 3.0}, {0.61, 1.5}, {0.5, 2.0}, {1.9, 30.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        SCOPED_TRACE(c.span);
        std::vector<double> phases;
        for (std::size_t j = 0; j < 97; ++j)
            phases.push_back((static_cast<double>(j) * c.p) / 86.0); // some beyond one period
        std::vector<double> scores(phases.size());
        grid::grid_scores(c.p, phases, peaks, f, c.span, scores);
        for (std::size_t j = 0; j < phases.size(); ++j) {
            const double want = plain_grid_score(c.p, phases[j], r, f, c.span);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(scores[j]), std::bit_cast<std::uint64_t>(want))
                << "phase " << j << ": " << scores[j] << " beside " << want;
        }
    }
}

} // namespace rhythm_test
