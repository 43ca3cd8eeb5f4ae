// WAV facts, audible bounds, the peak envelope and the analysis summary.
#include "quarn_contract/media.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace media_records_test {

namespace {

using namespace quarn_contract::media;
using quarn_json::Finite;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;

WavFacts stereo_16bit(std::uint64_t frames) {
    WavFacts w;
    w.container_bytes = 44 + frames * 4;
    w.format_tag = 1;
    w.codec_tag = 1;
    w.codec = WavCodec::Pcm;
    w.sample_rate_hz = 44100;
    w.channels = 2;
    w.bits_per_sample = 16;
    w.block_align_bytes = 4;
    w.byte_rate_bytes_per_sec = 176400;
    w.data_offset = 44;
    w.data_bytes = frames * 4;
    w.frames = frames;
    w.duration_sec = *Finite::make(static_cast<double>(frames) / 44100.0);
    return w;
}

TEST(WavFacts, WrittenInTableOrder) {
    const WavFacts w = stereo_16bit(88200);
    const std::string text = to_text(w);
    EXPECT_EQ(
        text,
        R"({"containerBytes":352844,"formatTag":1,"codecTag":1,"codec":"pcm","sampleRateHz":44100,)"
        R"("channels":2,"bitsPerSample":16,"blockAlignBytes":4,"byteRateBytesPerSec":176400,)"
        R"("dataOffset":44,"dataBytes":352800,"frames":88200,"durationSec":2})");
    EXPECT_EQ(read_ok<WavFacts>(text), w);

    WavFacts ext = w;
    ext.format_tag = 65534;
    ext.codec_tag = 3;
    ext.codec = WavCodec::IeeeFloat;
    ext.bits_per_sample = 24;
    ext.valid_bits_per_sample = 24;
    ext.channel_mask = 3;
    const auto keys = record_testing::keys_of(ext);
    ASSERT_EQ(keys.size(), 15u);
    EXPECT_EQ(keys[6], "bitsPerSample");
    EXPECT_EQ(keys[7], "validBitsPerSample");
    EXPECT_EQ(keys[8], "channelMask");
    EXPECT_NE(to_text(ext).find(R"("codec":"ieee-float")"), std::string::npos);
    EXPECT_EQ(read_ok<WavFacts>(to_text(ext)), ext);
}

TEST(WavFacts, Refusals) {
    quarn_json::Object o = quarn_json::to_value(stereo_16bit(10)).as_object();
    const auto with = [&](std::string_view key, std::string_view json) {
        quarn_json::Object copy = o;
        copy[key] = *quarn_json::parse(json);
        return quarn_json::to_string(quarn_json::Value(copy));
    };
    quarn_json::Object no_offset = o;
    no_offset.erase("dataOffset");
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {quarn_json::to_string(quarn_json::Value(no_offset)), "missing field `dataOffset`"},
        {with("channels", "-1"), "invalid value: integer `-1`, expected u32"},
        {with("channels", "2.0"), "invalid type: floating point `2.0`, expected u32"},
        {with("codecTag", "256"), "invalid value: integer `256`, expected u8"},
        {with("frames", "18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {with("codec", R"("PCM")"), "unknown variant `PCM`, expected `pcm` or `ieee-float`"},
        {with("durationSec", "null"), "invalid type: unit value, expected f64"},
        {with("note", R"("x")"), ""},
        {with("channelMask", "null"), ""},
        {"{}", "missing field `containerBytes`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<WavFacts>(c.text), c.error) << c.text;
    // repeated keys in text are refused
    EXPECT_EQ(text_error<WavFacts>(R"({"frames":1,"frames":2})"), "duplicate field `frames`");
}

AudibleBounds silent_bounds() {
    AudibleBounds b;
    b.open_dbfs = -45;
    b.close_dbfs = -51;
    b.window_frames = 441;
    b.open_windows = 5;
    b.close_windows = 15;
    b.attack_pad_ms = 50;
    b.reverb_pad_ms = 500;
    b.classification = AudibleClassification::Silent;
    b.leading_silence_sec = 2;
    b.trailing_silence_sec = 2;
    return b;
}

constexpr const char* kSilent =
    R"({"algorithm":"sustained-channel-rms-v1","openDbfs":-45,"closeDbfs":-51,"windowFrames":441,"openWindows":5,)"
    R"("closeWindows":15,"attackPadMs":50,"reverbPadMs":500,"classification":"silent","leadingSilenceSec":2,)"
    R"("trailingSilenceSec":2})";

TEST(AudibleBounds, OptionalFramesAreLeftOut) {
    EXPECT_EQ(to_text(silent_bounds()), kSilent);
    EXPECT_EQ(read_ok<AudibleBounds>(kSilent), silent_bounds());

    AudibleBounds audible = silent_bounds();
    audible.window_frames = 480;
    audible.classification = AudibleClassification::Audible;
    audible.detected_start_frame = 4800;
    audible.detected_end_frame_exclusive = 96000;
    audible.start_frame = 2400;
    audible.end_frame_exclusive = 120000;
    audible.leading_silence_sec = 0.05;
    audible.trailing_silence_sec = 0;
    audible.audible_duration_sec = Finite(2.45);
    EXPECT_EQ(record_testing::keys_of(audible).size(), 16u);
    EXPECT_EQ(read_ok<AudibleBounds>(to_text(audible)), audible);

    // null reads as absent
    auto nulls = read_ok<AudibleBounds>(
        std::string(kSilent).insert(1, R"("startFrame":null,"audibleDurationSec":null,)"));
    EXPECT_EQ(nulls, silent_bounds());
}

TEST(AudibleBounds, Refusals) {
    const auto with = [](std::string_view member) {
        return std::string(kSilent).insert(1, std::string(member) + ",");
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "missing field `algorithm`"},
        {R"({"algorithm":"sustained-channel-rms-v1","openDbfs":-45,"closeDbfs":-51,"windowFrames":441,)"
         R"("openWindows":5,"closeWindows":15,"attackPadMs":50,"reverbPadMs":500,"classification":"silent",)"
         R"("leadingSilenceSec":2})",
         "missing field `trailingSilenceSec`"},
        {R"({"windowFrames":441.0})", "invalid type: floating point `441.0`, expected u64"},
        {R"({"windowFrames":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"algorithm":"rms"})", "unknown variant `rms`, expected `sustained-channel-rms-v1`"},
        {R"({"classification":"quiet"})",
         "unknown variant `quiet`, expected one of `audible`, `silent`, `indeterminate`"},
        {R"({"leadingSilenceSec":null})", "invalid type: unit value, expected f64"},
        {with(R"("note":[1,2])"), ""},
        {with(R"("openDbfs":-40)"), "duplicate field `openDbfs`"},
        {"5", "invalid type: integer `5`, expected struct AudibleBounds"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<AudibleBounds>(c.text), c.error) << c.text;
}

TEST(AudibleBounds, ArrayFormMayEndBeforeTheLastOptionalValue) {
    const std::string nine = R"("sustained-channel-rms-v1",-45,-51,480,5,15,50,500,"audible")";
    auto sixteen = read_ok<AudibleBounds>("[" + nine + ",4800,96000,2400,120000,0.05,0,2.45]");
    EXPECT_EQ(sixteen.start_frame, 2400u);
    EXPECT_EQ(sixteen.audible_duration_sec, 2.45);
    auto fifteen = read_ok<AudibleBounds>("[" + nine + ",4800,96000,2400,120000,0.05,0]");
    EXPECT_FALSE(fifteen.audible_duration_sec);
    EXPECT_EQ(fifteen.end_frame_exclusive, 120000u);
    EXPECT_EQ(text_error<AudibleBounds>("[" + nine + ",4800,96000,2400,120000,0.05]"),
              "invalid length 14, expected struct AudibleBounds with 16 elements");
    EXPECT_EQ(text_error<AudibleBounds>("[" + nine + ",null,null,null,null,1,1,null,7]"),
              "invalid length 17, expected fewer elements in array");
}

TEST(AudioAnalysis, SummaryWithAnEmptyEnvelope) {
    AudioAnalysis a;
    a.source = stereo_16bit(0);
    a.source.duration_sec = 0;
    a.peaks = PeakEnvelope{0, 44100, 0.0, {}, {}};
    a.peak_amplitude = 0;
    a.rms_amplitude = 0;
    a.audible = silent_bounds();
    const std::string text = to_text(a);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"source":{"containerBytes":44,)")) << text;
    EXPECT_NE(
        text.find(
            R"("peaks":{"frames":0,"sampleRateHz":44100,"durationSec":0,"min":[],"max":[]},)"
            R"("peakAmplitude":0,"rmsAmplitude":0,"clippedSamples":0,"audible":{"algorithm")"),
        std::string::npos)
        << text;
    a.peaks.min = {-1.0, -0.25};
    a.peaks.max = {1.0, 0.5};
    a.peak_amplitude = 1.5;
    EXPECT_NE(to_text(a).find(R"("min":[-1,-0.25],"max":[1,0.5]},"peakAmplitude":1.5)"),
              std::string::npos);
}

} // namespace

} // namespace media_records_test
