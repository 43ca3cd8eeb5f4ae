// Tempo and pitch changes through the five flat functions over Rubber Band: the request checks,
// exact output lengths, and what the kit does to a tone's frequency and duration.
#include "quarn_stretch/flat.h"
#include "quarn_stretch/stretch.hpp"

#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace stretch_test {

namespace {

using namespace quarn_stretch;

// Braces inside a test macro's arguments would split them.
StretchParams params(std::int32_t semitones, std::uint32_t tempo, bool keep) {
    return StretchParams{semitones, tempo, keep};
}

std::vector<float> tone(std::uint32_t rate, std::size_t n, double hz, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] =
            static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return out;
}

// The tone's frequency from its rising zero crossings over the middle half.
double frequency(const std::vector<float>& s, std::uint32_t rate) {
    const std::size_t from = s.size() / 4, to = 3 * s.size() / 4;
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    if (count < 2) return 0;
    return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

double rms(const std::vector<float>& s) {
    double sum = 0;
    for (float v : s)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(Stretch, RequestChecks) {
    auto refused = params(7, 100, false).validate();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<StretchError::Semitones>());
    EXPECT_EQ(refused.error().display(), "semitones 7 outside -6..=6");
    // Semitones are judged first.
    EXPECT_TRUE(params(-7, 10, false).validate().error().is<StretchError::Semitones>());
    EXPECT_EQ(params(0, 69, false).validate().error().display(), "tempo 69 % outside 70..=130");
    EXPECT_TRUE(params(0, 131, false).validate().error().is<StretchError::Tempo>());
    EXPECT_TRUE(params(-6, 70, true).validate());
    EXPECT_TRUE(params(6, 130, false).validate());

    const auto a = tone(48000, 48000, 440);
    auto rate = stretch_offline(a, a, 7999, {});
    EXPECT_EQ(rate.error().display(), "sample rate 7999 unsupported");
    EXPECT_TRUE(stretch_offline(a, a, 192001, {}).error().is<StretchError::SampleRate>());
    EXPECT_TRUE(stretch_offline(a, a, 8000, {}));
    EXPECT_TRUE(stretch_offline(a, a, 192000, {}));
    const auto shorter = tone(48000, 999, 440);
    const auto longer = tone(48000, 1000, 440);
    EXPECT_EQ(stretch_offline(longer, shorter, 48000, {}).error().display(),
              "left and right lengths differ (1000 vs 999)");
    EXPECT_EQ(StretchError(StretchError::TooLong{5}).display(), "input too long (5 samples)");
    EXPECT_EQ(StretchError(StretchError::Engine{}).display(), "stretch engine failed");
}

TEST(Stretch, TooShortInputsNeverReachTheKit) {
    const auto tiny = tone(48000, 100, 440);
    auto refused = stretch_offline(tiny, tiny, 48000, {0, 100, false});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<StretchError::TooShort>());
    EXPECT_EQ(refused.error().display(), "input too short to stretch (100 samples)");
    std::vector<float> none;
    EXPECT_EQ(stretch_offline(none, none, 48000, {}).error().display(),
              "input too short to stretch (0 samples)");
}

TEST(Stretch, OutputLengthsAreExact) {
    const auto left = tone(48000, 48000, 440);
    const auto right = tone(48000, 48000, 660);
    for (auto [tempo, expected] :
         {std::pair{125u, 38400u}, {70u, 68571u}, {130u, 36923u}, {100u, 48000u}}) {
        auto out = stretch_offline(left, right, 48000, {0, tempo, false});
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->left.size(), expected) << tempo;
        EXPECT_EQ(out->right.size(), expected) << tempo;
        // The audio is really there, not zero fill.
        EXPECT_GT(rms(out->left), 0.2) << tempo;
    }
}

TEST(Stretch, PitchMovesTheToneTempoKeepsIt) {
    const std::uint32_t rate = 48000;
    const auto a = tone(rate, 3 * rate, 440);
    auto up = stretch_offline(a, a, rate, {5, 100, false});
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_NEAR(frequency(up->left, rate), 440 * std::pow(2.0, 5 / 12.0), 3.0);
    auto down = stretch_offline(a, a, rate, {-6, 100, true});
    ASSERT_TRUE(down) << down.error().display();
    EXPECT_NEAR(frequency(down->right, rate), 440 * std::pow(2.0, -6 / 12.0), 3.0);
    auto slower = stretch_offline(a, a, rate, {0, 80, false});
    ASSERT_TRUE(slower);
    EXPECT_EQ(slower->left.size(), 180000u);
    EXPECT_NEAR(frequency(slower->left, rate), 440, 2.0);
    // No shortcut at 0 semitones and 100 %: the kit's rendering keeps the tone and its level.
    auto same = stretch_offline(a, a, rate, {0, 100, false});
    ASSERT_TRUE(same);
    EXPECT_NEAR(frequency(same->left, rate), 440, 1.0);
    EXPECT_NEAR(rms(same->left), rms(a), 0.05);
}

TEST(StretchFlat, HandlesAndResults) {
    EXPECT_EQ(quarn_stretch_create(0, 1, 48000), nullptr);
    EXPECT_EQ(quarn_stretch_create(2, 1, 0), nullptr);
    quarn_stretch_destroy(nullptr);
    quarn_stretch_set_transpose_semitones(nullptr, 2);
    quarn_stretch_set_keep_formant(nullptr, 1);
    EXPECT_EQ(quarn_stretch_exact(nullptr, nullptr, 0, nullptr, 0), -1);

    quarn_stretcher* h = quarn_stretch_create(1, 6933, 8000);
    ASSERT_NE(h, nullptr);
    // Shorter than one analysis block (0.12 x 8000 = 960 samples): 0, outputs zero-filled.
    std::vector<float> in(959, 0.5f), out(500, 1.0f);
    const float* ins[1] = {in.data()};
    float* outs[1] = {out.data()};
    EXPECT_EQ(quarn_stretch_exact(h, ins, 959, outs, 500), 0);
    EXPECT_EQ(out, std::vector<float>(500, 0.0f));
    quarn_stretch_destroy(h);

    h = quarn_stretch_create(1, 6933, 8000);
    in = tone(8000, 8000, 200);
    out.assign(10000, 1.0f);
    ins[0] = in.data();
    outs[0] = out.data();
    quarn_stretch_set_transpose_semitones(h, 0);
    quarn_stretch_set_keep_formant(h, 0);
    EXPECT_EQ(quarn_stretch_exact(h, ins, 8000, outs, 10000), 1);
    EXPECT_GT(rms(out), 0.2);
    quarn_stretch_destroy(h);
}

} // namespace

} // namespace stretch_test
