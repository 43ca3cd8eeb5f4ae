#include "quarn_analysis/loudness.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/support.hpp"
#include "signals.hpp"
#include "sound_files.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

namespace loudness_test {

namespace {

using namespace quarn_analysis;
using test::have;
using test::write_audio;

TEST(Loudness, SilenceSinesAndShortSignals) {
    const std::vector<float> zeros(44100 * 2, 0.0f);
    const auto silent = loudness::analyse_loudness(zeros, zeros, 44100);
    EXPECT_EQ(quarn_json::to_string(quarn_json::Value(silent.to_json())),
              R"({"integratedLufs":null,"truePeakDb":-120.0,"range":null})");
    const auto sine = test::sine(997.0, 5.0, 44100.0, 1.0);
    const auto both = loudness::analyse_loudness(sine, sine, 44100);
    ASSERT_TRUE(both.integrated_lufs);
    EXPECT_NEAR(*both.integrated_lufs, 0.0, 0.2);
    EXPECT_NEAR(both.true_peak_db, 0.0, 0.01);
    ASSERT_TRUE(both.range);
    EXPECT_NEAR(*both.range, 0.0, 0.1);
    const std::vector<float> quiet(sine.size(), 0.0f);
    const auto left_only = loudness::analyse_loudness(sine, quiet, 44100);
    EXPECT_NEAR(*left_only.integrated_lufs, -3.0, 0.2);
    std::vector<float> neg(100, 0.1f);
    neg[10] = -1.0f;
    const auto short_one = loudness::analyse_loudness(neg, neg, 44100);
    EXPECT_FALSE(short_one.integrated_lufs);
    EXPECT_FALSE(short_one.range);
    EXPECT_EQ(short_one.true_peak_db, 0.0);
}

// A 997 Hz sine at -20 dBFS in both channels: each channel's mean square is 0.005 and BS.1770
// reads a full-scale 997 Hz sine in one channel as -3.01 LUFS, so the two read
// -3.01 + 10 log10(2 x 0.01) = -20.0 LUFS at any rate (within the few hundredths by which the
// K-weighting designed for a low rate departs at 997 Hz), and a steady sine has no range. And a
// block is 400 ms at every rate: 4410 frames at 11025 Hz, not four 100 ms hops of 1103 frames
// (4412), so 4410 frames are one block and 4409 none.
TEST(Loudness, KnownSineAndOneBlockOfFourHundredMilliseconds) {
    for (const std::uint32_t rate : {44100u, 48000u, 11025u}) {
        SCOPED_TRACE(rate);
        const auto sine = test::sine(997.0, 10.0, rate, 0.1);
        const auto r = loudness::loudness_r128(sine, sine, rate);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->first, -20.0, 0.05);
        EXPECT_NEAR(r->second, 0.0, 0.1);
    }
    const auto full = test::sine(997.0, 1.0, 11025.0, 1.0);
    const std::span<const float> block(full.data(), 4410);
    const auto one = loudness::loudness_r128(block, block, 11025);
    ASSERT_TRUE(one);
    EXPECT_NEAR(one->first, 0.0, 0.1);
    EXPECT_FALSE(loudness::loudness_r128(block.first(4409), block.first(4409), 11025));
}

// A stream handed to the meter in blocks of whole tenths of a second gives the whole pass's
// values to the bit: loud noise, then silence long enough for the filters' state to decay below
// the normal range (where the meter sets it to zero at the borders it closes blocks on), then a
// sine, with a partial second at the end.
TEST(Loudness, BlocksOfTenthsGiveTheWholePass) {
    auto left = test::white_noise(3.0, 44100.0, 0.8f, 11);
    auto right = test::white_noise(3.0, 44100.0, 0.5f, 12);
    for (auto* c : {&left, &right})
        c->resize(c->size() + 44100 * 8, 0.0f);
    const auto tail = test::sine(997.0, 4.37, 44100.0, 0.3);
    left.insert(left.end(), tail.begin(), tail.end());
    right.insert(right.end(), tail.begin(), tail.end());
    const auto whole = loudness::analyse_loudness(left, right, 44100);
    ASSERT_TRUE(whole.integrated_lufs);
    ASSERT_TRUE(whole.range);
    for (const std::size_t block : {4410u, 44100u, 4410u * 37}) {
        SCOPED_TRACE(block);
        loudness::LoudnessStream stream(44100, left.size());
        for (std::size_t at = 0; at < left.size(); at += block) {
            const std::size_t m = std::min(block, left.size() - at);
            stream.push(std::span(left).subspan(at, m), std::span(right).subspan(at, m));
        }
        const auto got = stream.finish();
        EXPECT_EQ(got.integrated_lufs, whole.integrated_lufs);
        EXPECT_EQ(got.range, whole.range);
        EXPECT_EQ(got.true_peak_db, whole.true_peak_db);
    }
}

// The sample peak is the largest magnitude of either channel wherever it sits (in a run of four
// or in the few samples after the last one), NaN skipped; an infinite sample stands at the
// largest float.
TEST(Loudness, SamplePeakOfEitherChannel) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t at;
        float value;
        bool right;
        double want_db;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"negative inside", 103, 41, -0.5f, false, -6.02},
        {"last sample", 103, 102, 0.25f, false, -12.04},
        {"right channel", 103, 7, -0.125f, true, -18.06},
        {"only a NaN", 9, 3, std::numeric_limits<float>::quiet_NaN(), false, nan},
        {"infinite", 64, 10, -std::numeric_limits<float>::infinity(), true, 770.64},
        {"three samples", 3, 2, 0.5f, false, -6.02},
    };
    for (const auto& c : cases) {
        std::vector<float> left(c.length, 0.0f), right(c.length, 0.0f);
        // Smaller samples around the peak, and a NaN before it that must not hide it.
        for (std::size_t i = 0; i < c.length; i += 5)
            left[i] = right[i] = 0.01f;
        if (c.length > 4) left[1] = std::numeric_limits<float>::quiet_NaN();
        (c.right ? right : left)[c.at] = c.value;
        const auto l = loudness::analyse_loudness(left, right, 44100);
        if (std::isnan(c.want_db))
            EXPECT_NEAR(l.true_peak_db, -40.0, 0.01) << c.name; // the 0.01 samples
        else
            EXPECT_NEAR(l.true_peak_db, c.want_db, 0.005) << c.name;
    }
}

// libebur128, fed as the meter's description says (planar-equivalent interleaved frames in 50 s
// chunks), on the same channels: the integrated loudness and range it reports, or nothing.
std::optional<std::pair<double, double>>
libebur128_meter(const std::vector<float>& l, const std::vector<float>& r, std::uint32_t rate) {
    ebur128_state* st =
        ebur128_init(2, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA);
    if (st == nullptr) return std::nullopt;
    ebur128_set_channel(st, 0, EBUR128_LEFT);
    ebur128_set_channel(st, 1, EBUR128_RIGHT);
    const std::size_t n = std::min(l.size(), r.size()), chunk = std::size_t{rate} * 50;
    std::vector<float> frames;
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        frames.resize(2 * len);
        for (std::size_t i = 0; i < len; ++i) {
            frames[2 * i] = l[at + i];
            frames[2 * i + 1] = r[at + i];
        }
        ebur128_add_frames_float(st, frames.data(), len);
    }
    double integrated = 0.0, range = 0.0;
    const bool measured =
        ebur128_loudness_global(st, &integrated) == EBUR128_SUCCESS && std::isfinite(integrated);
    if (ebur128_loudness_range(st, &range) != EBUR128_SUCCESS || !std::isfinite(range)) range = 0.0;
    ebur128_destroy(&st);
    if (!measured) return std::nullopt;
    return std::pair{integrated, range};
}

// Our meter against libebur128: the same gated loudness and range (to rounding far below the
// document's two places) on music-like sections of different level, quiet stretches that the
// relative gates drop, lengths that end inside a 100 ms stretch, a single gating block, too short
// for a short-term block, sound followed by silence long enough for the filter to decay, and other
// rates; and nothing where libebur128 measures nothing.
TEST(Loudness, MeterAgreesWithLibebur128) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::vector<float> l, r;
    };
    auto mix = [](double rate, int parts, double seconds, std::vector<float> gains) {
        std::vector<float> l, r;
        for (int part = 0; part < parts; ++part) {
            const float g = gains[static_cast<std::size_t>(part) % gains.size()];
            auto a = test::chord({55 + 2 * part, 59 + 2 * part, 62 + 2 * part}, seconds, rate);
            auto noise =
                test::white_noise(seconds, rate, 0.3f, static_cast<std::uint32_t>(part + 7));
            for (std::size_t i = 0; i < a.size(); ++i) {
                l.push_back(g * (a[i] + noise[i]));
                r.push_back(g * (0.6f * a[i] - 0.5f * noise[i]));
            }
        }
        return std::pair{l, r};
    };
    std::vector<Case> cases;
    {
        auto [l, r] = mix(44100.0, 6, 7.0, {0.6f, 0.05f, 0.3f, 0.001f, 0.9f, 0.2f});
        cases.push_back({"sections of different level", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 3.0537, {0.4f});
        cases.push_back({"one short-term block, ending inside a stretch", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 2.95, {0.4f});
        cases.push_back({"too short for a short-term block", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 0.45, {0.4f});
        cases.push_back({"one gating block", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 4.0, {0.5f});
        l.resize(l.size() + 44100 * 40, 0.0f);
        r.resize(r.size() + 44100 * 40, 0.0f);
        cases.push_back({"sound, then 40 s of silence", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 2, 30.0, {0.5f, 0.25f});
        cases.push_back({"a minute, past one 50 s chunk", 44100, l, r});
    }
    {
        auto [l, r] = mix(48000.0, 3, 5.0, {0.7f, 0.1f, 0.35f});
        cases.push_back({"48000 Hz", 48000, l, r});
    }
    {
        auto [l, r] = mix(22050.0, 3, 5.0, {0.2f, 0.6f, 0.05f});
        cases.push_back({"22050 Hz", 22050, l, r});
    }
    cases.push_back({"silence", 44100, std::vector<float>(44100 * 5, 0.0f),
                     std::vector<float>(44100 * 5, 0.0f)});
    {
        auto [l, r] = mix(44100.0, 1, 5.0, {1e-5f});
        cases.push_back({"below the absolute gate", 44100, l, r});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = libebur128_meter(c.l, c.r, c.rate);
        const auto got = loudness::loudness_r128(c.l, c.r, c.rate);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) continue;
        EXPECT_NEAR(got->first, want->first, 1e-9);
        EXPECT_NEAR(got->second, want->second, 1e-9);
    }
    const std::vector<float> some(1000, 0.5f);
    EXPECT_FALSE(loudness::loudness_r128(some, some, 0));
    EXPECT_FALSE(loudness::loudness_r128(some, some, 15));
}

// ffmpeg's ebur128 filter on the same file: integrated loudness and range agree.
TEST(Loudness, AgreesWithFfmpegEbur128) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    quarn_test::TempDir dir;
    std::vector<float> l, r;
    for (int part = 0; part < 4; ++part) {
        const float gain = part % 2 == 0 ? 0.5f : 0.1f;
        auto a = test::chord({60 + part, 64 + part, 67 + part}, 5.0, 44100.0);
        auto noise = test::white_noise(5.0, 44100.0, 0.2f, static_cast<std::uint32_t>(part));
        for (std::size_t i = 0; i < a.size(); ++i) {
            l.push_back(gain * (a[i] + noise[i]));
            r.push_back(gain * 0.7f * a[i]);
        }
    }
    const auto path = dir / "mix.wav";
    write_audio(path, {l, r}, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto ours = loudness::analyse_loudness(l, r, 44100);
    const auto ffmpeg = child::run({"ffmpeg", "-hide_banner", "-nostats", "-i", path.string(),
                                    "-af", "ebur128", "-f", "null", "-"});
    const std::string& text = ffmpeg.output;
    const auto summary_at = text.find("Summary:");
    ASSERT_NE(summary_at, std::string::npos) << text;
    const std::string summary = text.substr(summary_at);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << summary;
    const double integrated = std::stod(m[1]);
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(LRA:\s+(-?[0-9.]+) LU)"))) << summary;
    const double range = std::stod(m[1]);
    ASSERT_TRUE(ours.integrated_lufs);
    EXPECT_NEAR(*ours.integrated_lufs, integrated, 0.2);
    EXPECT_NEAR(*ours.range, range, 1.0);
}

} // namespace

} // namespace loudness_test
