#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/encode.hpp"
#include "quarn_analysis/envelope.hpp"
#include "quarn_analysis/onsets.hpp"
#include "quarn_analysis/peaks.hpp"
#include "quarn_analysis/round.hpp"
#include "quarn_analysis/silence.hpp"
#include "quarn_analysis/snap.hpp"
#include "quarn_analysis/transitions.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace blocks_test {

namespace {

using namespace quarn_analysis;

std::vector<std::uint8_t> unbase64(const std::string& s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = val(c);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Counts from floored values: nothing below one, the top of the range at and past 2^64.
TEST(Round, CountsFromFlooredValues) {
    EXPECT_EQ(round::to_count(0.0), 0u);
    EXPECT_EQ(round::to_count(-3.0), 0u);
    EXPECT_EQ(round::to_count(std::nan("")), 0u);
    EXPECT_EQ(round::to_count(-INFINITY), 0u);
    EXPECT_EQ(round::to_count(0.75), 0u);
    EXPECT_EQ(round::to_count(41.0), 41u);
    EXPECT_EQ(round::to_count(9007199254740992.0), std::size_t{9007199254740992});
    EXPECT_EQ(round::to_count(18446744073709551615.0), SIZE_MAX);
    EXPECT_EQ(round::to_count(INFINITY), SIZE_MAX);
    EXPECT_EQ(round::to_count(1e300), SIZE_MAX);
}

// Signed indices from rounded values: none for NaN, the int64 limits at and beyond them.
TEST(Round, SignedIndicesFromRoundedValues) {
    EXPECT_EQ(round::to_signed(std::nan("")), 0);
    EXPECT_EQ(round::to_signed(-3.0), -3);
    EXPECT_EQ(round::to_signed(-0.75), 0);
    EXPECT_EQ(round::to_signed(41.9), 41);
    EXPECT_EQ(round::to_signed(9.2233720368547758e18), INT64_MAX);
    EXPECT_EQ(round::to_signed(INFINITY), INT64_MAX);
    EXPECT_EQ(round::to_signed(-9.2233720368547758e18), INT64_MIN);
    EXPECT_EQ(round::to_signed(-INFINITY), INT64_MIN);
}

TEST(Peaks, SquareWaveTiesAndLengths) {
    std::vector<float> square(44100);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 2) % 2 == 0 ? 1.0f : -1.0f;
    const auto text = peaks::peaks_int8(square, 2048);
    EXPECT_EQ(text.size(), 5464u);
    const auto bytes = unbase64(text);
    ASSERT_EQ(bytes.size(), 4096u);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        EXPECT_EQ(bytes[i], 0x81);
        EXPECT_EQ(bytes[i + 1], 0x7F);
    }
    EXPECT_EQ(peaks::peaks_int8(square, 8192).size(), 21848u);
    EXPECT_EQ(peaks::peaks_int8({}, 2048), "");
    // 63.5 rounds to 64, 62.5 to 62 (ties to even); the loudest sample (127) sets the scale.
    ASSERT_EQ(62.5 / 127.0 * 127.0, 62.5);
    const std::vector<float> ties{127.0f, 63.5f, 62.5f};
    const auto b = unbase64(peaks::peaks_int8(ties, 3));
    EXPECT_EQ(b[2], 64);
    EXPECT_EQ(b[4], 62);
    // Fewer samples than buckets: each bucket holds one sample.
    const auto few = unbase64(peaks::peaks_int8(std::vector<float>(100, 0.5f), 2048));
    EXPECT_EQ(few.size(), 4096u);
    const auto block = peaks::peaks_block({});
    EXPECT_EQ(quarn_json::to_string(quarn_json::Value(block)),
              R"({"encoding":"base64-int8","2048":"","8192":""})");
}

// The block makes both overviews in one pass; each must be the overview of its own bucket count,
// at lengths just at, just past and far past 8192 samples, odd ones, and with NaN, infinities,
// signed zeros and a bucket of NaN only.
TEST(Peaks, BlockGivesEachOverviewOfItsOwn) {
    std::vector<std::vector<float>> signals;
    for (std::size_t n : {std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
                          std::size_t{12345}, std::size_t{44100 * 3 + 17}}) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i * i % 100003)) *
                                      (0.2 + 0.8 * static_cast<double>(i % 977) / 977.0));
        signals.push_back(x);
    }
    auto odd = signals.back();
    odd[5] = std::numeric_limits<float>::quiet_NaN();
    odd[700] = -0.0f;
    odd[90000] = std::numeric_limits<float>::infinity();
    odd[100000] = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 20000; i < 20040; ++i) // more than one bucket of 8192 holds
        odd[i] = std::numeric_limits<float>::quiet_NaN();
    signals.push_back(odd);
    std::vector<float> quiet(50000, 0.0f);
    quiet[49999] = -0.0f;
    signals.push_back(quiet);
    for (const auto& x : signals) {
        SCOPED_TRACE(x.size());
        const auto block = peaks::peaks_block(x);
        EXPECT_EQ(std::string(block.at("2048").as_string()), peaks::peaks_int8(x, 2048));
        EXPECT_EQ(std::string(block.at("8192").as_string()), peaks::peaks_int8(x, 8192));
    }
}

TEST(Silence, RunsThresholdsAndTheTrailingRun) {
    std::vector<double> rms(100, 1.0);
    for (int i = 10; i < 20; ++i)
        rms[i] = 0.001; // 10 frames = 0.4 s: reported
    for (int i = 30; i < 39; ++i)
        rms[i] = 0.001;                     // 9 frames: not reported
    rms[50] = std::pow(10.0, -45.0 / 20.0); // exactly -45 dB: not silent
    rms[60] = std::nan("");
    for (int i = 90; i < 100; ++i)
        rms[i] = 0.0;
    const auto runs = silence::find_silence(rms, 25.0, 4.017);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].start.value(), 0.4);
    EXPECT_EQ(runs[0].end.value(), 0.8);
    EXPECT_EQ(runs[1].start.value(), 3.6);
    EXPECT_EQ(runs[1].end.value(), 4.02);
    EXPECT_EQ(silence::find_silence(std::vector<double>(5, 0.0), 12.5, 0.4).size(), 1u);
    EXPECT_TRUE(silence::find_silence({}, 25.0, 1.0).empty());
    const auto t = quarn_json::to_string(quarn_json::to_value(runs[0]));
    EXPECT_EQ(t, R"({"start":0.4,"end":0.8})");
}

TEST(Onsets, PickBacktrackAndStrength) {
    EXPECT_TRUE(onsets::onsets_block({}, 512, 22050.0).empty());
    EXPECT_TRUE(onsets::onsets_block(std::vector<double>(10, 2.0), 512, 22050.0).empty());
    EXPECT_TRUE(
        onsets::onsets_block(std::vector<double>{0, 1, std::nan(""), 0}, 512, 22050.0).empty());
    const auto one = onsets::onsets_block(std::vector<double>{0, 1, 1, 0}, 512, 22050.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].t.value(), 0.0);
    EXPECT_EQ(one[0].strength.value(), 0.0);
    std::vector<double> env(40, 0.0);
    env[10] = 1.0;
    env[12] = 1.0;
    const auto peaks = onsets::onset_detect(env, 512, 22050.0);
    EXPECT_EQ(peaks.size(), 2u);
    const auto block = onsets::onsets_block(env, 512, 22050.0);
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(block[0].t.value(), round::round_dp(3, 512.0 * 9 / 22050.0));
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(block[0])).substr(0, 5), R"({"t":)");
}

describe::SegmentRecord record(double start, double end, double energy, std::uint32_t bar) {
    describe::SegmentRecord r;
    r.start = schema::stored(start);
    r.end = schema::stored(end);
    r.energy = schema::stored(energy);
    r.bar = bar;
    return r;
}

TEST(Transitions, DropsBreakdownsAndShifts) {
    const std::vector<double> env(2000, 0.5);
    EXPECT_TRUE(
        transitions::find_transitions(std::vector{record(0, 10, 0.2, 0)}, env, 25.0).empty());
    const auto drop = transitions::find_transitions(
        std::vector{record(0, 20, 0.2, 0), record(20, 40, 0.8, 9)}, env, 25.0);
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_EQ(drop[0].type, transitions::TransitionKind::Drop);
    EXPECT_EQ(drop[0].magnitude.value(), 0.667);
    EXPECT_EQ(drop[0].lead_in->value(), 16.0);
    EXPECT_EQ(drop[0].bar, 9u);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(drop[0])),
              R"({"t":20.0,"type":"drop","magnitude":0.667,"bar":9,"leadIn":16.0})");
    const auto down = transitions::find_transitions(
        std::vector{record(0, 20, 0.8, 0), record(20, 40, 0.2, 9)}, env, 25.0);
    EXPECT_EQ(down[0].type, transitions::TransitionKind::Breakdown);
    EXPECT_FALSE(down[0].lead_in);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(down[0])).find("leadIn"),
              std::string::npos);
    const auto flat = transitions::find_transitions(
        std::vector{record(0, 5, 0.5, 0), record(5, 10, 0.5, 1), record(10, 12.34567, 0.5, 2)}, env,
        25.0);
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(flat[1].type, transitions::TransitionKind::Shift);
    EXPECT_EQ(flat[1].magnitude.value(), 0.0);
    EXPECT_EQ(flat[1].t.value(), 10.0);
    // A drop after a short section reads its lead-in from the envelope: a steady envelope walks
    // back the full 8 seconds.
    const auto short_drop = transitions::find_transitions(
        std::vector{record(0, 29.5, 0.1, 0), record(29.5, 30.0, 0.1, 0), record(30, 40, 0.9, 1)},
        env, 25.0);
    ASSERT_TRUE(short_drop[1].lead_in);
    EXPECT_EQ(short_drop[1].lead_in->value(), 8.0);
}

TEST(Describe, PercentileAndSpanStatistics) {
    EXPECT_EQ(describe::percentile(std::vector<double>{1, 2, 3, 4}, 50.0), 2.5);
    EXPECT_EQ(describe::percentile(std::vector<double>{7}, 99.0), 7.0);
    EXPECT_TRUE(std::isnan(describe::percentile({}, 50.0)));
    std::vector<double> rms(100, 0.5), cen(100, 2000.0), perc(100, 0.25);
    describe::DescribeInput in;
    in.rms = rms;
    in.centroid = cen;
    in.percussive = perc;
    in.rms_ref = 0.25; // the mean over the reference is capped at 1
    in.centroid_ref = 4000.0;
    const auto r = describe::describe_span({2u, 3u, 1.00049, 2.0, 4}, in);
    EXPECT_EQ(r.start.value(), 1.0);
    EXPECT_EQ(r.bar, 2u);
    EXPECT_EQ(r.bars, 3u);
    EXPECT_EQ(r.cluster, 4u);
    EXPECT_EQ(r.energy.value(), 1.0);
    EXPECT_EQ(r.brightness.value(), 0.5);
    EXPECT_EQ(r.percussive_ratio.value(), 0.25);
    EXPECT_TRUE(r.label.empty());
    // A span after the last frame is described by the last frame alone; a zero reference
    // counts as 1.
    rms.back() = 0.1;
    in.rms = rms;
    in.rms_ref = 0.0;
    EXPECT_EQ(describe::describe_span({{}, {}, 50.0, 60.0, 0}, in).energy.value(), 0.1);
}

TEST(Encode, BytesNormsAndTheEnvelopeBlock) {
    EXPECT_EQ(encode::unit_encode(std::vector<double>{0.5, 1.5, -0.2, std::nan("")}),
              encode::b64_uint8(std::vector<double>{128, 255, 0, 0}));
    const auto [t1, n1] = encode::norm_encode(std::vector<double>{5.0});
    EXPECT_EQ(n1, 5.0);
    EXPECT_EQ(t1, encode::b64_uint8(std::vector<double>{255}));
    const auto [t0, n0] = encode::norm_encode(std::vector<double>(4, 0.0));
    EXPECT_EQ(n0, 1.0);
    EXPECT_EQ(t0, "AAAAAA==");
    EXPECT_EQ(encode::norm_encode({}).second, 1.0);

    // A silent track of 0.5 s.
    const std::vector<float> silent(22050, 0.0f), silent22(11025, 0.0f);
    const auto f = envelope::features(silent, silent, silent, 44100.0, 22050.0, silent22);
    EXPECT_EQ(f.rms.size(), 12u);
    EXPECT_EQ(f.width.size(), 12u);
    EXPECT_EQ(f.percussive.size(), 12u);
    const auto e = envelope::encode_envelopes(f, 25.0, 44100.0);
    EXPECT_EQ(e.norm.rms, 1.0);
    EXPECT_EQ(e.norm.centroid_hz, 22050.0);
    const auto text = quarn_json::to_string(quarn_json::Value(e.to_json()));
    EXPECT_EQ(text.rfind(R"({"rate":25.0,"encoding":"base64-uint8","rms":")", 0), 0u) << text;
    const char* order[] = {"rms",      "sub",        "bass",  "lowMid",   "mid",
                           "highMid",  "treble",     "air",   "harmonic", "centroid",
                           "flatness", "percussive", "width", "balance",  "norm"};
    std::size_t at = 0;
    for (const char* k : order) {
        const auto pos = text.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(pos, std::string::npos) << k;
        at = pos;
    }
    EXPECT_NE(
        text.find(R"("norm":{"rms":1.0,"sub":1.0,"bass":1.0,"lowMid":1.0,"mid":1.0,)"
                  R"("highMid":1.0,"treble":1.0,"air":1.0,"harmonic":1.0,"centroidHz":22050.0})"),
        std::string::npos)
        << text;
    // One sample still gives one frame per series.
    const std::vector<float> one{0.25f};
    const auto g = envelope::features(one, one, one, 44100.0, 22050.0, one);
    EXPECT_EQ(g.rms.size(), 1u);
    EXPECT_EQ(g.bands[6].size(), 1u);
    EXPECT_EQ(envelope::frame_rate_for(600.0), 25.0);
    EXPECT_EQ(envelope::frame_rate_for(600.0 + 1.0 / 44100.0), 12.5);
}

} // namespace

namespace {

using namespace quarn_analysis;

// Exactly 600 s keeps 25 frames per second; one sample more halves the rate.
TEST(Encode, LongTracksHalveTheEnvelopeRate) {
    struct Case {
        std::size_t samples;
        double rate;
        std::size_t frames;
    };
    for (const auto c : {Case{600 * 44100, 25.0, 15000}, Case{600 * 44100 + 4410, 12.5, 7501}}) {
        const std::vector<float> quiet(c.samples, 0.0f);
        const std::vector<float> quiet22(c.samples / 2, 0.0f);
        const double duration = static_cast<double>(c.samples) / 44100.0;
        EXPECT_EQ(envelope::frame_rate_for(duration), c.rate);
        const auto f = envelope::features(quiet, quiet, quiet, 44100.0, 22050.0, quiet22);
        EXPECT_EQ(f.rms.size(), c.frames);
        EXPECT_EQ(f.harmonic.size(), c.frames);
        EXPECT_EQ(f.width.size(), c.frames);
        const auto e = envelope::encode_envelopes(f, c.rate, 44100.0);
        EXPECT_EQ(e.rms.size(), 4 * ((c.frames + 2) / 3));
        EXPECT_EQ(e.rate, c.rate);
    }
}

} // namespace

} // namespace blocks_test
