// A long track stretched in pieces side by side: where the pieces and their joins fall, the
// crossfade, and the result beside one stretcher's rendering of the whole track (length,
// alignment, level, spectrum, joins), for music with a beat throughout.
#include "../src/stretch/pieces.hpp"
#include "quarn_stretch/flat.h"
#include "quarn_stretch/stretch.hpp"

#include "quarn_test/likeness.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <thread>

namespace stretch_pieces_test {

namespace {

using namespace quarn_stretch;
namespace likeness = quarn_test::likeness;

constexpr std::uint32_t kRate = 16000;

struct Track {
    std::vector<float> left, right;
};

// Chords of three voices with five harmonics each and a bass, changing every two beats at 120
// bpm, a kick on every beat and a sharp click of noise between, the channels mixed differently:
// music enough for the stretcher, with onsets throughout to line the renderings up by.
Track music(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    Track out{std::vector<float>(n), std::vector<float>(n)};
    const double roots[] = {220.0, 174.61, 261.63, 196.0};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double root = roots[static_cast<std::size_t>(t) % 4];
        double chord = 0;
        for (const double step : {1.0, 1.25, 1.5})
            for (int h = 1; h <= 5; ++h)
                chord += std::sin(2 * std::numbers::pi * root * step * h * t) / h;
        const double bass = std::sin(2 * std::numbers::pi * root / 2 * t);
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 25) * std::sin(2 * std::numbers::pi * 60 * beat);
        const double off = std::fmod(t + 0.25, 0.5);
        const double click = std::exp(-off * 400) * noise(rng);
        out.left[i] = static_cast<float>(0.05 * chord + 0.15 * bass + 0.4 * kick + 0.3 * click);
        out.right[i] = static_cast<float>(0.03 * chord + 0.2 * bass + 0.4 * kick + 0.25 * click);
    }
    return out;
}

std::size_t out_length(std::size_t n, std::uint32_t tempo) {
    return (n * 100 + tempo / 2) / tempo;
}

// Today's way: one stretcher over a whole input, straight through the flat functions.
Stereo one_stretcher(std::span<const float> left, std::span<const float> right, std::size_t n_out,
                     const StretchParams& p) {
    Stereo out{std::vector<float>(n_out), std::vector<float>(n_out)};
    quarn_stretcher* kit = quarn_stretch_create(2, 6933, kRate);
    quarn_stretch_set_transpose_semitones(kit, static_cast<float>(p.semitones));
    quarn_stretch_set_keep_formant(kit, p.keep_formant ? 1 : 0);
    const float* from[2] = {left.data(), right.data()};
    float* to[2] = {out.left.data(), out.right.data()};
    EXPECT_EQ(quarn_stretch_exact(kit, from, static_cast<int32_t>(left.size()), to,
                                  static_cast<int32_t>(n_out)),
              1);
    quarn_stretch_destroy(kit);
    return out;
}

Stereo one_stretcher(const Track& in, const StretchParams& p) {
    return one_stretcher(in.left, in.right, out_length(in.left.size(), p.tempo_pct), p);
}

TEST(StretchPieces, PlanFollowsTheLengthAndTheCores) {
    struct Case {
        double seconds;
        std::uint32_t tempo;
        unsigned cores;
        std::size_t pieces;
    };
    for (const Case c : {Case{19.99, 100, 8, 1},
                         {20, 100, 8, 2},
                         {20, 70, 8, 2},
                         {20, 130, 8, 2},
                         {39.99, 100, 8, 3},
                         {60, 70, 4, 4},
                         {119, 130, 4, 4},
                         {40, 130, 4, 4},
                         {240, 100, 1, 1},
                         {240, 100, 0, 1},
                         {240, 100, 3, 3},
                         {240, 100, 8, 8},
                         {240.1, 90, 9, 9},
                         {600, 100, 20, 20},
                         {600, 100, 64, 60}}) {
        const auto n = static_cast<std::uint64_t>(c.seconds * 44100);
        const std::uint64_t n_out = out_length(n, c.tempo);
        const auto plan = pieces::plan(n, n_out, 44100, c.cores);
        SCOPED_TRACE(testing::Message()
                     << c.seconds << " s at " << c.tempo << " % on " << c.cores << " cores");
        ASSERT_EQ(plan.pieces.size(), c.pieces);
        ASSERT_EQ(plan.seams.size(), c.pieces - 1);
        EXPECT_EQ(plan.pieces.front().in_begin, 0u);
        EXPECT_EQ(plan.pieces.back().in_end, n);
        EXPECT_EQ(plan.pieces.back().out_end, n_out);
        // The pieces, overlaps included, are of one length (to a sample either way), so none
        // keeps its core busy longer than the others.
        const std::uint64_t first = plan.pieces.front().in_end - plan.pieces.front().in_begin;
        for (const auto& piece : plan.pieces) {
            EXPECT_LE(piece.in_end - piece.in_begin, first + 1);
            EXPECT_GE(piece.in_end - piece.in_begin + 1, first);
        }
        for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
            const auto& piece = plan.pieces[k];
            // Every piece maps its input as the whole track does, so the pieces line up.
            EXPECT_EQ(piece.out_begin, pieces::out_at(piece.in_begin, n, n_out)) << k;
            EXPECT_EQ(piece.out_end, pieces::out_at(piece.in_end, n, n_out)) << k;
            EXPECT_GE(piece.in_end - piece.in_begin, 10u * 44100) << k;
        }
        for (std::size_t s = 0; s < plan.seams.size(); ++s) {
            const auto& seam = plan.seams[s];
            EXPECT_EQ(seam.begin, plan.pieces[s + 1].out_begin) << s;
            EXPECT_EQ(seam.end, plan.pieces[s].out_end) << s;
            // Two seconds into the later piece, and a quarter second and a fade before the
            // earlier one ends.
            EXPECT_GE(seam.first, seam.begin + 2 * 44100) << s;
            EXPECT_LE(seam.last + plan.fade + 44100 / 4, seam.end) << s;
            EXPECT_LT(seam.first, seam.last) << s;
            // Seams do not overlap one another.
            if (s > 0) {
                EXPECT_LT(plan.seams[s - 1].end, seam.begin) << s;
            }
        }
    }
}

TEST(StretchPieces, ShortInputsTakeOneStretcher) {
    const Track track = music(19.5);
    const StretchParams p{3, 100, true};
    auto out = stretch_offline(track.left, track.right, kRate, p);
    ASSERT_TRUE(out) << out.error().display();
    const Stereo one = one_stretcher(track, p);
    EXPECT_TRUE(out->left == one.left && out->right == one.right);
}

// The same window of two signals that differ everywhere but there is where the join goes; two
// copies of one signal crossfade into that signal; two unrelated noises of one level keep it
// through the fade.
// On one core a long track is one piece: the single stretcher's rendering, sample for sample.
TEST(StretchPieces, OneCoreTakesOneStretcher) {
    const Track track = music(45);
    const StretchParams p{-2, 90, true};
    std::optional<std::expected<Stereo, StretchError>> out;
    std::thread on_one([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        ASSERT_EQ(pieces::usable_cores(), 1u);
        out = stretch_offline(track.left, track.right, kRate, p);
    });
    on_one.join();
    ASSERT_TRUE(out && *out);
    const Stereo one = one_stretcher(track, p);
    EXPECT_TRUE((*out)->left == one.left);
    EXPECT_TRUE((*out)->right == one.right);
}

TEST(StretchPieces, JoinsWhereTheRenderingsAgreeAndKeepsTheLevel) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    const std::size_t length = 20000, fade = 640;
    std::vector<float> a(length), b(length), c(length), d(length);
    for (std::size_t i = 0; i < length; ++i) {
        a[i] = noise(rng);
        b[i] = noise(rng);
        c[i] = noise(rng);
        d[i] = noise(rng);
    }
    std::vector<float> close = b;
    std::copy(a.begin() + 12000, a.begin() + 12000 + fade, close.begin() + 12000);
    const std::span<const float> from[2] = {a, c};
    std::vector<float> d_close = d;
    std::copy(c.begin() + 12000, c.begin() + 12000 + fade, d_close.begin() + 12000);
    const std::span<const float> to_both[2] = {close, d_close};
    EXPECT_EQ(pieces::best_join(from, to_both, fade, 1000, 18000), 12000u);
    // Outside [first, last] it is never chosen.
    EXPECT_NE(pieces::best_join(from, to_both, fade, 1000, 11000), 12000u);
    EXPECT_NE(pieces::best_join(from, to_both, fade, 13000, 18000), 12000u);

    std::vector<float> same = a;
    const std::span<float> into_same[1] = {same};
    const std::span<const float> copy[1] = {a};
    pieces::crossfade(into_same, copy, 5000, fade);
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_NEAR(same[i], a[i], 1e-6) << i;

    std::vector<float> mixed = a;
    const std::span<float> into_mixed[1] = {mixed};
    const std::span<const float> other[1] = {b};
    pieces::crossfade(into_mixed, other, 5000, fade);
    EXPECT_EQ(mixed[4999], a[4999]);
    EXPECT_EQ(mixed[5000 + fade], b[5000 + fade]);
    EXPECT_EQ(mixed.back(), b.back());
    // Over the fade, the level of two unrelated signals of one level stays where it was; a plain
    // sum of gains would sag by some 3 dB in the middle.
    double middle = 0, before = 0;
    for (std::size_t i = 5000 + fade / 4; i < 5000 + 3 * fade / 4; ++i)
        middle += static_cast<double>(mixed[i]) * mixed[i];
    for (std::size_t i = 5000 - fade / 2; i < 5000; ++i)
        before += static_cast<double>(mixed[i]) * mixed[i];
    EXPECT_NEAR(likeness::db(middle / before), 0.0, 1.0);
}

TEST(StretchPieces, AStretcherThatCannotBeMadeFailsTheRender) {
    const std::size_t n = 30 * kRate;
    const std::vector<float> in(n, 0.1f);
    std::vector<float> out(n, 0.5f);
    const auto plan = pieces::plan(n, n, kRate, 3);
    ASSERT_EQ(plan.pieces.size(), 3u);
    const std::span<const float> from[1] = {in};
    const std::span<float> to[1] = {out};
    // No stretcher is made at a rate of 0.
    EXPECT_EQ(pieces::render(plan, from, to, {6933, 0.0f, 0.0f, false}).result, -1);
}

struct Change {
    const char* name;
    StretchParams params;
};

class StretchPiecesMusic : public testing::TestWithParam<Change> {};

// A 40-second track in four pieces. The output is each piece as a stretcher of its own renders
// it, placed where the whole track's mapping puts the piece's input, but for one crossfade of
// the planned length per seam, inside the window the plan allows; so it is exactly as long and
// lined up with the input as one stretcher's rendering is. Beside that rendering it is as loud,
// has the same spectrum, and no join stands out from how the two differ elsewhere.
TEST_P(StretchPiecesMusic, MeasuresTheSameAsOneStretcher) {
    const Track track = music(40);
    const StretchParams p = GetParam().params;
    const std::size_t n = track.left.size(), n_out = out_length(n, p.tempo_pct);
    const auto plan = pieces::plan(n, n_out, kRate, 4);
    ASSERT_EQ(plan.pieces.size(), 4u);

    // The render stretch_offline makes on four cores, whatever cores this machine has.
    Stereo rendered{std::vector<float>(n_out), std::vector<float>(n_out)};
    {
        const std::span<const float> from[2] = {track.left, track.right};
        const std::span<float> to[2] = {rendered.left, rendered.right};
        ASSERT_EQ(pieces::render(plan, from, to,
                                 {6933, static_cast<float>(kRate), static_cast<float>(p.semitones),
                                  p.keep_formant})
                      .result,
                  1);
    }
    const Stereo* const split = &rendered;

    std::vector<Stereo> alone(plan.pieces.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < plan.pieces.size(); ++k)
            threads.emplace_back([&, k] {
                const auto& piece = plan.pieces[k];
                const std::size_t length = piece.in_end - piece.in_begin;
                alone[k] = one_stretcher(std::span(track.left).subspan(piece.in_begin, length),
                                         std::span(track.right).subspan(piece.in_begin, length),
                                         piece.out_end - piece.out_begin, p);
            });
        for (auto& t : threads)
            t.join();
    }
    std::vector<std::uint64_t> joins;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n_out;) {
        const std::size_t at = i - plan.pieces[k].out_begin;
        if (split->left[i] == alone[k].left[at] && split->right[i] == alone[k].right[at]) {
            ++i;
            continue;
        }
        // The first sample off piece k is inside the fade to piece k + 1, which lies inside the
        // seam's window; from the fade's end the samples are piece k + 1's.
        ASSERT_LT(k + 1, plan.pieces.size()) << "sample " << i << " is no piece's";
        EXPECT_GE(i, plan.seams[k].first);
        EXPECT_LE(i, plan.seams[k].last + plan.fade);
        joins.push_back(i);
        i += plan.fade;
        ++k;
    }
    EXPECT_EQ(k + 1, plan.pieces.size());
    ASSERT_FALSE(joins.empty());

    const Stereo one = one_stretcher(track, p);
    const std::span<const float> a[2] = {split->left, split->right};
    const std::span<const float> b[2] = {one.left, one.right};
    EXPECT_NEAR(likeness::rms_db(a), likeness::rms_db(b), 0.1);
    EXPECT_NEAR(likeness::peak_db(a), likeness::peak_db(b), 1.0);
    const auto fa = likeness::frames(a, kRate, 512), fb = likeness::frames(b, kRate, 512);
    EXPECT_LE(likeness::band_difference_db(fa, fb), 0.3);

    // Output sample j is input sample j x n / n_out: the onsets of both renderings fall near
    // where the input's, so placed, do. One stretcher drifts from there by some milliseconds
    // over a track (and back); each piece starts afresh, and no stretch of the pieces' rendering
    // strays more than a millisecond further than the single stretcher's furthest.
    std::vector<float> placed(n_out);
    for (std::size_t j = 0; j < n_out; ++j)
        placed[j] = track.left[j * n / n_out];
    const auto onsets_in = likeness::onsets(placed);
    const auto onsets_split = likeness::onsets(split->left),
               onsets_one = likeness::onsets(one.left);
    int furthest_one = 0, furthest_split = 0;
    for (std::size_t at = kRate; at + 2 * kRate <= n_out; at += 2 * kRate) {
        const int lag_one = likeness::best_lag(onsets_in, onsets_one, at, kRate, 320);
        const int lag_split = likeness::best_lag(onsets_in, onsets_split, at, kRate, 320);
        furthest_one = std::max(furthest_one, std::abs(lag_one));
        furthest_split = std::max(furthest_split, std::abs(lag_split));
    }
    EXPECT_LE(furthest_split, furthest_one + 16);
    EXPECT_LT(furthest_one, 320); // the search held the peak

    // How much more the level and the band energies jump from frame to frame than one
    // stretcher's do: at the joins no more than anywhere else after the first join.
    double level_joins = 0, level_rest = 0, flux_joins = 0, flux_rest = 0;
    for (std::size_t f = 1; f < fa.total.size(); ++f) {
        const std::uint64_t begin = (f - 1) * fa.frame, end = (f + 1) * fa.frame;
        if (end <= joins.front()) continue;
        const bool at_join = std::any_of(joins.begin(), joins.end(), [&](std::uint64_t j) {
            return begin < j + plan.fade && j < end;
        });
        const double level = likeness::level_jump(fa, f) - likeness::level_jump(fb, f);
        const double flux = likeness::band_flux(fa, f) - likeness::band_flux(fb, f);
        (at_join ? level_joins : level_rest) = std::max(at_join ? level_joins : level_rest, level);
        (at_join ? flux_joins : flux_rest) = std::max(at_join ? flux_joins : flux_rest, flux);
    }
    EXPECT_LE(level_joins, level_rest);
    EXPECT_LE(flux_joins, flux_rest);
}

INSTANTIATE_TEST_SUITE_P(Changes, StretchPiecesMusic,
                         testing::Values(Change{"KeyUp", {3, 100, true}},
                                         Change{"SlowerAndDown", {-2, 80, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace stretch_pieces_test
