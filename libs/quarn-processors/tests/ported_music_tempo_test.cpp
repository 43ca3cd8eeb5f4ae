// The music-tempo-family tempo detector: its flux, track and agent stages on small signals whose
// values are worked out here, click tracks at known tempi, and every refusal.
#include "ported_tempo_support.hpp"

#include <gtest/gtest.h>

#include <numbers>

namespace ported_tempo_test {
namespace {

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

} // namespace
} // namespace ported_tempo_test
