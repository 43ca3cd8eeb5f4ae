// The level analysis: envelope buckets, peak, RMS, clipping, the audible bounds state machine
// and the limits, on files built in the test (their figures against the plain definition:
// analysis_exact_test.cpp).
#include "quarn_media/analysis.hpp"

#include "analysis_support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include "quarn_json/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace analysis_test {

namespace {

using namespace quarn_media::analysis;
using namespace wav_fixtures;
using namespace quarn_test::wav;
using quarn_contract::media::AudibleClassification;

TEST(WavAnalysis, DigitalSilenceIsSilent) {
    std::vector<double> zeros(48000 * 2, 0.0);
    auto a = analyze(wav16(2, 48000, zeros));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->peak_amplitude, 0.0);
    EXPECT_EQ(a->rms_amplitude, 0.0);
    EXPECT_EQ(a->clipped_samples, 0u);
    EXPECT_EQ(a->peaks.min.size(), 4096u);
    for (std::size_t i = 0; i < a->peaks.min.size(); ++i) {
        EXPECT_EQ(a->peaks.min[i], 0.0);
        EXPECT_FALSE(std::signbit(a->peaks.min[i]));
        EXPECT_EQ(a->peaks.max[i], 0.0);
    }
    EXPECT_EQ(a->audible.classification, AudibleClassification::Silent);
    EXPECT_DOUBLE_EQ(a->audible.leading_silence_sec, 1.0);
    EXPECT_DOUBLE_EQ(a->audible.trailing_silence_sec, 1.0);
    EXPECT_FALSE(a->audible.start_frame);
    EXPECT_FALSE(a->audible.end_frame_exclusive);
    EXPECT_FALSE(a->audible.audible_duration_sec);
    EXPECT_EQ(a->audible.window_frames, 480u);
    const auto text = quarn_json::to_text(a->audible);
    // The optional frames are left out; the numbers follow the renderer's number rules.
    EXPECT_EQ(text, R"({"algorithm":"sustained-channel-rms-v1","openDbfs":-45,"closeDbfs":-51,)"
                    R"("windowFrames":480,"openWindows":5,"closeWindows":15,"attackPadMs":50,)"
                    R"("reverbPadMs":500,"classification":"silent","leadingSilenceSec":1,)"
                    R"("trailingSilenceSec":1})");
}

TEST(WavAnalysis, FullNegativeScaleIsExactlyOneAndNotClipped) {
    std::vector<double> s = {-1.0, 0.5, -1.0, 0.25};
    auto a = analyze(wav16(1, 8000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->peak_amplitude, 1.0);
    EXPECT_EQ(a->clipped_samples, 0u);
    // RMS over all samples: sqrt((1 + 0.25 + 1 + 0.0625) / 4).
    EXPECT_NEAR(a->rms_amplitude, std::sqrt(2.3125 / 4), 1e-15);
}

TEST(WavAnalysis, FloatAboveFullScaleIsClippedAndClampedInItsBucket) {
    std::vector<double> s(100, 0.1);
    s[42] = 1.5;
    auto a = analyze(wav_f32(1, 8000, s));
    ASSERT_TRUE(a);
    EXPECT_DOUBLE_EQ(a->peak_amplitude, 1.5);
    EXPECT_EQ(a->clipped_samples, 1u);
    EXPECT_EQ(a->peaks.max[42], 1.0);
    EXPECT_EQ(a->peaks.max[41], static_cast<double>(0.1f));
}

// The first sample that is not finite, in file order, is named by the full analysis and by the
// levels alone, wherever it falls: the first or second value of a frame, or the odd last.
TEST(WavAnalysis, NonFiniteSampleNamesFrameAndChannel) {
    auto with = [](std::size_t count, std::initializer_list<std::pair<std::size_t, double>> set) {
        std::vector<double> s(count, 0.25);
        for (const auto& [at, v] : set)
            s[at] = v;
        return s;
    };
    const struct {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"float, second of a pair", wav_f32(2, 8000, with(40, {{10 * 2 + 1, std::nan("")}})),
         "non-finite sample at frame 10, channel 1"},
        {"double, first of a pair",
         riff({{"fmt ", fmt_payload({3, 2, 8000, 64})},
               {"data", float64(with(40, {{3 * 2, -INFINITY}}))}}),
         "non-finite sample at frame 3, channel 0"},
        {"mono, the odd last value", wav_f32(1, 8000, with(11, {{10, INFINITY}})),
         "non-finite sample at frame 10, channel 0"},
        {"the earlier of two", wav_f32(2, 8000, with(40, {{5 * 2, INFINITY}, {2 * 2 + 1, NAN}})),
         "non-finite sample at frame 2, channel 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = analyze(c.file);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().code(), "non_finite_sample");
        EXPECT_EQ(a.error().display(), c.message);
        auto levels = wav_levels(bytes_of(c.file), 4096);
        ASSERT_FALSE(levels);
        EXPECT_EQ(levels.error().code(), "non_finite_sample");
        EXPECT_EQ(levels.error().display(), c.message);
        for (std::uint64_t piece : {1, 3, 7}) {
            auto pieces = levels_in_pieces(c.file, piece);
            ASSERT_FALSE(pieces) << piece << " frames a piece";
            EXPECT_EQ(pieces.error().code(), "non_finite_sample");
            EXPECT_EQ(pieces.error().display(), c.message);
        }
        // After the refusal, a later piece and the end are refused alike.
        const auto facts = quarn_media::wav::parse_wav(c.file).value();
        const auto data = bytes_of(c.file).subspan(facts.data_offset, facts.data_bytes);
        auto pass = WavLevelsPass::start(facts, 4096).value();
        const std::size_t half = facts.frames / 2 * facts.block_align_bytes;
        const auto first = pass.add(data.subspan(0, half));
        const auto second = pass.add(data.subspan(half));
        EXPECT_FALSE(first && second);
        EXPECT_FALSE(second);
        const auto end = std::move(pass).finish();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().display(), c.message);
    }
}

// A levels pass takes the data's whole frames, in pieces that end inside the data, and gives its
// figures only once it has had every frame.
TEST(WavAnalysis, LevelsPassRefusesPiecesOutsideTheFrames) {
    const auto file = wav16(2, 8000, std::vector<double>(2 * 10, 0.5)); // 10 frames of 4 bytes
    const auto facts = quarn_media::wav::parse_wav(file).value();
    const auto data = bytes_of(file).subspan(facts.data_offset, facts.data_bytes);
    auto refused = [](const auto& r) {
        return !r && r.error().code() == "frames_outside_data" &&
               r.error().display() == kFramesOutsideData;
    };
    {
        auto pass = WavLevelsPass::start(facts, 4096).value();
        EXPECT_TRUE(refused(pass.add(data.subspan(0, 6)))); // a frame and a half
        EXPECT_TRUE(pass.add(data.subspan(0, 36)));         // nine frames
        EXPECT_TRUE(refused(pass.add(data.subspan(0, 8)))); // two more than are left
        EXPECT_TRUE(refused(std::move(pass).finish()));     // one frame short
    }
    auto pass = WavLevelsPass::start(facts, 4096).value();
    EXPECT_TRUE(pass.add(data.subspan(0, 0)));
    EXPECT_TRUE(pass.add(data));
    auto levels = std::move(pass).finish();
    ASSERT_TRUE(levels) << levels.error().display();
    EXPECT_EQ(levels->peak_amplitude, wav_levels(bytes_of(file), 4096).value().peak_amplitude);
    auto too_many = facts;
    too_many.channels = kMaxChannels + 1;
    auto over = WavLevelsPass::start(too_many, 4096);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "too_many_channels");
    EXPECT_FALSE(WavLevelsPass::start(facts, 0));
    auto empty = facts;
    empty.frames = 0;
    empty.data_bytes = 0;
    auto none = WavLevelsPass::start(empty, 4096);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "empty_data");
    empty = facts;
    empty.block_align_bytes = 0;
    EXPECT_FALSE(WavLevelsPass::start(empty, 4096));
}

TEST(WavAnalysis, BucketsTileTheFile) {
    std::vector<double> s(100);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<double>(i) / 128.0;
    const auto file = wav16(1, 8000, s);
    auto all = analyze(file, 4096);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->peaks.max.size(), 100u);
    EXPECT_EQ(all->peaks.min[7], 7 / 128.0);
    EXPECT_EQ(all->peaks.max[7], 7 / 128.0);
    auto three = analyze(file, 3);
    ASSERT_TRUE(three);
    // 33, 33 and 34 frames.
    EXPECT_EQ(three->peaks.min, (std::vector<double>{0.0, 33 / 128.0, 66 / 128.0}));
    EXPECT_EQ(three->peaks.max, (std::vector<double>{32 / 128.0, 65 / 128.0, 99 / 128.0}));
}

TEST(WavAnalysis, FourLoudWindowsAreIndeterminate) {
    std::vector<double> s(48000, 0.0);
    for (std::size_t i = 4800; i < 4800 + 4 * 480; ++i)
        s[i] = (i % 2 ? 0.1 : -0.1);
    auto a = analyze(wav16(1, 48000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.classification, AudibleClassification::Indeterminate);
    EXPECT_EQ(a->audible.start_frame, 0u);
    EXPECT_EQ(a->audible.end_frame_exclusive, 48000u);
    EXPECT_FALSE(a->audible.detected_start_frame);
    EXPECT_DOUBLE_EQ(*a->audible.audible_duration_sec, 1.0);
    EXPECT_EQ(a->audible.leading_silence_sec, 0.0);
}

TEST(WavAnalysis, SineBetweenOneAndTwoSeconds) {
    auto s = silence_with_burst(48000, 3.0, 1.0, 2.0, 440, 0.1, 1);
    auto a = analyze(wav16(1, 48000, s));
    ASSERT_TRUE(a);
    const auto& b = a->audible;
    EXPECT_EQ(b.classification, AudibleClassification::Audible);
    EXPECT_EQ(b.detected_start_frame, 48000u);
    EXPECT_EQ(b.detected_end_frame_exclusive, 96000u);
    EXPECT_EQ(b.start_frame, 45600u);
    EXPECT_EQ(b.end_frame_exclusive, 120000u);
    EXPECT_DOUBLE_EQ(*b.audible_duration_sec, 1.55);
    EXPECT_DOUBLE_EQ(b.leading_silence_sec, 0.95);
    EXPECT_DOUBLE_EQ(b.trailing_silence_sec, 0.5);
}

TEST(WavAnalysis, PadsStopAtTheFileEdges) {
    auto s = sine(48000, 1.0, 440, 0.1, 1);
    auto a = analyze(wav16(1, 48000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.start_frame, 0u);
    EXPECT_EQ(a->audible.end_frame_exclusive, 48000u);
    EXPECT_EQ(a->audible.detected_end_frame_exclusive, 48000u);
}

TEST(WavAnalysis, ShortGapsJoinLongGapsMoveOnlyTheEnd) {
    // 100 ms of silence between two passages: one region.
    auto near = silence_with_burst(48000, 3.0, 0.5, 1.0, 440, 0.1, 1);
    auto second = silence_with_burst(48000, 3.0, 1.1, 1.6, 440, 0.1, 1);
    for (std::size_t i = 0; i < near.size(); ++i)
        near[i] += second[i];
    auto a = analyze(wav16(1, 48000, near));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.detected_start_frame, 24000u);
    EXPECT_EQ(a->audible.detected_end_frame_exclusive, 76800u);
    // One second between them: the region closes and opens again; the start stays the first.
    auto far = silence_with_burst(48000, 4.0, 0.5, 1.0, 440, 0.1, 1);
    auto later = silence_with_burst(48000, 4.0, 2.0, 2.5, 440, 0.1, 1);
    for (std::size_t i = 0; i < far.size(); ++i)
        far[i] += later[i];
    a = analyze(wav16(1, 48000, far));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.detected_start_frame, 24000u);
    EXPECT_EQ(a->audible.detected_end_frame_exclusive, 120000u);
}

TEST(WavAnalysis, TheLouderChannelDecides) {
    std::vector<double> s(2 * 48000, 0.0);
    auto loud = sine(48000, 1.0, 440, 0.2, 1);
    for (std::size_t i = 0; i < loud.size(); ++i)
        s[2 * i + 1] = loud[i];
    auto a = analyze(wav16(2, 48000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.classification, AudibleClassification::Audible);
}

TEST(WavAnalysis, Limits) {
    std::vector<double> one(33, 0.0);
    auto a = analyze(riff({{"fmt ", fmt_payload({1, 33, 8000, 16})}, {"data", pcm16(one)}}), 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), "too_many_channels");
    EXPECT_EQ(a.error().display(), "WAV has 33 channels; maximum is 32");
    const auto file = wav16(1, 8000, std::vector<double>(10, 0.0));
    a = analyze(file, 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), "bad_bucket_limit");
    EXPECT_EQ(a.error().display(), "peak bucket limit must be 1..4096");
    EXPECT_EQ(analyze(file, 4097).error().code(), "bad_bucket_limit");
    EXPECT_TRUE(analyze(file, 1));
    // The container size alone decides the size limit.
    quarn_contract::media::WavFacts big = *quarn_media::wav::parse_wav(file);
    big.container_bytes = kMaxAnalysisBytes + 1;
    auto refused = check_analysis_limits(big, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "WAV exceeds the 536870912-byte analysis limit");
    big.container_bytes = kMaxAnalysisBytes;
    EXPECT_TRUE(check_analysis_limits(big, 10));
    // A reader refusal comes through unchanged.
    auto bad = analyze("RIFX");
    ASSERT_FALSE(bad);
    ASSERT_TRUE(bad.error().wav());
    EXPECT_EQ(bad.error().code(), "header_too_short");
}

TEST(WavAnalysis, SampleDecodingPerDepth) {
    auto one = [](std::uint16_t tag, std::uint16_t bits, std::string data) {
        const auto file = riff({{"fmt ", fmt_payload({tag, 1, 8000, bits})}, {"data", data}});
        auto facts = quarn_media::wav::parse_wav(file);
        EXPECT_TRUE(facts) << facts.error().message;
        return sample_at(bytes_of(file), facts->data_offset, *facts);
    };
    EXPECT_EQ(one(1, 8, std::string(1, '\x00')), -1.0);
    EXPECT_EQ(one(1, 8, std::string(1, '\x80')), 0.0);
    EXPECT_EQ(one(1, 8, std::string(1, '\xff')), 127 / 128.0);
    EXPECT_EQ(one(1, 16, std::string("\x00\x80", 2)), -1.0);
    EXPECT_EQ(one(1, 16, std::string("\xff\x7f", 2)), 32767 / 32768.0);
    EXPECT_EQ(one(1, 24, std::string("\x00\x00\x80", 3)), -1.0);
    EXPECT_EQ(one(1, 24, std::string("\x01\x00\x00", 3)), 1.1920928955078125e-7);
    EXPECT_EQ(one(1, 32, std::string("\x00\x00\x00\x80", 4)), -1.0);
    EXPECT_EQ(one(3, 32, float32(std::vector<double>{0.375})), 0.375);
    EXPECT_EQ(one(3, 64, float64(std::vector<double>{-0.1})), -0.1);
}

} // namespace

} // namespace analysis_test
