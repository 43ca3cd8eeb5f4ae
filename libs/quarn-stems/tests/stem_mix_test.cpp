// The stem mixer: channel limits, the mixing law, peaks, decoding of every stem sample format and
// the float WAV it writes (read back by the strict WAV reader).
#include "quarn_stems/mix.hpp"
#include "quarn_stems/mix/wav_io.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace stem_mix_test {

namespace {

using namespace quarn_stems::mix;
using quarn_contract::sdk_types::StemRole;

constexpr double kSqrt2 = 1.4142135623730951;

StemMixChannel channel(StemRole role, double gain = 0, double pan = 0, bool mute = false,
                       bool solo = false) {
    StemMixChannel c;
    c.role = role;
    c.gain_db = gain;
    c.pan = pan;
    c.mute = mute;
    c.solo = solo;
    return c;
}

StemBuffer buffer(std::vector<float> samples, std::uint16_t channels = 1,
                  std::uint32_t rate = 48000) {
    return StemBuffer{std::move(samples), rate, channels};
}

using Pairs = std::vector<std::pair<StemMixChannel, StemBuffer>>;

TEST(StemMix, ChannelLimits) {
    struct Case {
        double gain, pan;
        const char* refusal; // nullptr: passes
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {{-60, 0, nullptr},
                          {12, 0, nullptr},
                          {0, 1, nullptr},
                          {0, -1, nullptr},
                          {-60.0001, 0, "stem gain must be -60..12 dB"},
                          {12.0001, 0, "stem gain must be -60..12 dB"},
                          {nan, 0, "stem gain must be -60..12 dB"},
                          {0, 1.0001, "stem pan must be -1..1"},
                          {0, -1.0001, "stem pan must be -1..1"},
                          {0, nan, "stem pan must be -1..1"},
                          // the gain is checked before the pan
                          {13, 2, "stem gain must be -60..12 dB"}};
    for (const auto& c : cases) {
        const StemMixChannel one[] = {channel(StemRole::Bass, c.gain, c.pan)};
        auto checked = validate_channels(one);
        if (!c.refusal)
            EXPECT_TRUE(checked) << c.gain << " " << c.pan;
        else
            EXPECT_EQ(checked.error(), c.refusal) << c.gain << " " << c.pan;
    }
    EXPECT_TRUE(validate_channels({}));
    // A repeated role is refused even when one of the two is muted; a bad range of an earlier
    // channel is reported first.
    const StemMixChannel twice[] = {channel(StemRole::Drums), channel(StemRole::Drums, 0, 0, true)};
    EXPECT_EQ(validate_channels(twice).error(), "a stem appears twice in the mix");
    const StemMixChannel order[] = {channel(StemRole::Drums), channel(StemRole::Drums, 20)};
    EXPECT_EQ(validate_channels(order).error(), "stem gain must be -60..12 dB");
}

TEST(StemMix, MonoStemAtCentrePanAndEdges) {
    const std::vector<float> in = {0.5f, -0.25f, 0.125f};
    for (double pan : {0.0, -1.0, 1.0}) {
        Pairs pairs{{channel(StemRole::Vocals, 0, pan), buffer(in)}};
        auto mixed = mix_buffers(pairs);
        ASSERT_TRUE(mixed) << mixed.error();
        EXPECT_EQ(mixed->channels, 2);
        EXPECT_EQ(mixed->sample_rate, 48000u);
        ASSERT_EQ(mixed->frames(), 3u);
        for (std::size_t k = 0; k < in.size(); ++k) {
            const double l = mixed->samples[2 * k], r = mixed->samples[2 * k + 1];
            if (pan == 0) {
                EXPECT_EQ(l, in[k]);
                EXPECT_EQ(r, in[k]);
            } else if (pan < 0) {
                EXPECT_NEAR(l, kSqrt2 * in[k], 1e-6);
                EXPECT_NEAR(r, 0.0, 1e-6);
            } else {
                EXPECT_NEAR(l, 0.0, 1e-6);
                EXPECT_NEAR(r, kSqrt2 * in[k], 1e-6);
            }
        }
    }
}

TEST(StemMix, StereoStemKeepsItsSidesAndGainScales) {
    Pairs pairs{{channel(StemRole::Other, -6.0206), buffer({1.0f, -1.0f, 0.5f, 0.25f}, 2)}};
    auto mixed = mix_buffers(pairs);
    ASSERT_TRUE(mixed);
    const double g = std::pow(10.0, -6.0206 / 20.0);
    EXPECT_FLOAT_EQ(mixed->samples[0], static_cast<float>(1.0 * g));
    EXPECT_FLOAT_EQ(mixed->samples[1], static_cast<float>(-1.0 * g));
    EXPECT_FLOAT_EQ(mixed->samples[2], static_cast<float>(0.5 * g));
    EXPECT_FLOAT_EQ(mixed->samples[3], static_cast<float>(0.25 * g));
}

TEST(StemMix, SoloMuteAndLengths) {
    const StemBuffer drums = buffer(std::vector<float>(100, 0.5f));
    const StemBuffer bass = buffer(std::vector<float>(150, 0.25f));
    {
        // Solo on a muted stem: only it plays.
        Pairs pairs{{channel(StemRole::Drums, 0, 0, true, true), drums},
                    {channel(StemRole::Bass), bass}};
        auto mixed = mix_buffers(pairs);
        ASSERT_TRUE(mixed);
        ASSERT_EQ(mixed->frames(), 150u);
        EXPECT_EQ(mixed->samples[0], 0.5f);
        EXPECT_EQ(mixed->samples[2 * 120], 0.0f);
    }
    {
        // Everything muted: silence as long as the longest stem.
        Pairs pairs{{channel(StemRole::Drums, 0, 0, true), drums},
                    {channel(StemRole::Bass, 0, 0, true), bass}};
        auto mixed = mix_buffers(pairs);
        ASSERT_TRUE(mixed);
        EXPECT_EQ(mixed->frames(), 150u);
        for (float v : mixed->samples)
            EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(peak_db(*mixed), -std::numeric_limits<double>::infinity());
    }
    {
        // Both play: the first 100 frames hold the sum, the rest only the longer stem.
        Pairs pairs{{channel(StemRole::Drums), drums}, {channel(StemRole::Bass), bass}};
        auto mixed = mix_buffers(pairs);
        ASSERT_TRUE(mixed);
        EXPECT_EQ(mixed->samples[2 * 99], 0.75f);
        EXPECT_EQ(mixed->samples[2 * 100], 0.25f);
        EXPECT_EQ(mixed->samples[2 * 149 + 1], 0.25f);
    }
}

TEST(StemMix, LoudMixIsNotClipped) {
    Pairs pairs{{channel(StemRole::Vocals), buffer({1.0f, 1.0f})},
                {channel(StemRole::Drums), buffer({1.0f, 0.5f})}};
    auto mixed = mix_buffers(pairs);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->samples[0], 2.0f);
    EXPECT_NEAR(peak_db(*mixed), 6.0206, 1e-4);
    EXPECT_EQ(peak_db(buffer({1.0f, -0.5f})), 0.0);
    EXPECT_NEAR(peak_db(buffer({0.5f})), -6.0206, 1e-4);
    EXPECT_EQ(peak_db(buffer({})), -std::numeric_limits<double>::infinity());
}

TEST(StemMix, Refusals) {
    EXPECT_EQ(mix_buffers({}).error(), "a mix needs at least one stem");
    Pairs rates{{channel(StemRole::Vocals), buffer({0.1f}, 1, 44100)},
                {channel(StemRole::Drums), buffer({0.1f}, 1, 48000)}};
    EXPECT_EQ(mix_buffers(rates).error(), "stems differ in sample rate");
    // The rate check runs over every pair before the channel check.
    Pairs both{{channel(StemRole::Vocals), buffer({0.1f, 0.1f, 0.1f}, 3, 44100)},
               {channel(StemRole::Drums), buffer({0.1f}, 1, 48000)}};
    EXPECT_EQ(mix_buffers(both).error(), "stems differ in sample rate");
    Pairs wide{{channel(StemRole::Vocals), buffer({0.1f, 0.1f, 0.1f}, 3)}};
    EXPECT_EQ(mix_buffers(wide).error(), "stems must be mono or stereo");
    Pairs twice{{channel(StemRole::Vocals), buffer({0.1f})},
                {channel(StemRole::Vocals, 0, 0, true), buffer({0.1f})}};
    EXPECT_EQ(mix_buffers(twice).error(), "a stem appears twice in the mix");
}

TEST(StemMix, FramesCountWholeFrames) {
    EXPECT_EQ(buffer(std::vector<float>(7), 2).frames(), 3u);
    EXPECT_EQ(buffer(std::vector<float>(7), 0).frames(), 7u);
}

TEST(StemMix, ChannelRecordIsWrittenInItsOrder) {
    const auto text = quarn_json::to_string(
        quarn_json::to_value(channel(StemRole::Guitar, -3.5, 0.25, true, false)));
    EXPECT_EQ(text, R"({"role":"stem.guitar","gainDb":-3.5,"pan":0.25,"mute":true,"solo":false})");
}

TEST(StemWav, DecodesEverySampleFormat) {
    namespace wav = quarn_test::wav;
    std::string d8;
    wav::put(d8, 0, 1);
    wav::put(d8, 255, 1);
    wav::put(d8, 128, 1);
    auto b8 = wav::file({1, 1, 8000, 8}, d8);
    std::string d16;
    wav::put(d16, 0x8000, 2);
    wav::put(d16, 0x4000, 2);
    auto b16 = wav::file({1, 2, 44100, 16}, d16);
    std::string d24;
    wav::put(d24, 0x800000, 3);
    wav::put(d24, 0x400000, 3);
    auto b24 = wav::file({1, 1, 48000, 24}, d24);
    std::string d32;
    wav::put(d32, 0x80000000u, 4);
    wav::put(d32, 0x40000000u, 4);
    auto b32 = wav::file({1, 1, 48000, 32}, d32);
    std::string d64;
    wav::put(d64, std::bit_cast<std::uint64_t>(0.1), 8);
    auto b64 = wav::file({3, 1, 48000, 64}, d64);
    const float floats[] = {0.75f, -2.5f};
    auto bf = wav::file({wav::kFloat, 2, 96000, 32}, wav::samples<float>(floats));

    struct Case {
        const std::string* bytes;
        std::vector<float> samples;
        std::uint16_t channels;
        std::uint32_t rate;
    };
    const Case cases[] = {{&b8, {-1.0f, 0.9921875f, 0.0f}, 1, 8000},
                          {&b16, {-1.0f, 0.5f}, 2, 44100},
                          {&b24, {-1.0f, 0.5f}, 1, 48000},
                          {&b32, {-1.0f, 0.5f}, 1, 48000},
                          {&b64, {static_cast<float>(0.1)}, 1, 48000},
                          {&bf, {0.75f, -2.5f}, 2, 96000}};
    for (const auto& c : cases) {
        auto decoded = wav_io::decode_stem_wav(wav::bytes_of(*c.bytes));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->samples, c.samples);
        EXPECT_EQ(decoded->channels, c.channels);
        EXPECT_EQ(decoded->sample_rate, c.rate);
    }
}

TEST(StemWav, DecodeRefusals) {
    namespace wav = quarn_test::wav;
    std::string huge;
    wav::put(huge, std::bit_cast<std::uint64_t>(1e300), 8);
    EXPECT_EQ(wav_io::decode_stem_wav(wav::bytes_of(wav::file({wav::kFloat, 1, 48000, 64}, huge)))
                  .error(),
              "stem audio contains non-finite samples");
    const float nan[] = {0.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(wav_io::decode_stem_wav(
                  wav::bytes_of(wav::file({wav::kFloat, 1, 48000, 32}, wav::samples<float>(nan))))
                  .error(),
              "stem audio contains non-finite samples");
    EXPECT_EQ(wav_io::decode_stem_wav(
                  wav::bytes_of(
                      wav::file({wav::kPcm, 3, 48000, 16},
                                wav::frames<std::uint16_t>(
                                    4, 3, [](auto f, auto c) { return (f * 3 + c) % 200 * 50; }))))
                  .error(),
              "stems must be mono or stereo");
    // The strict reader's own message passes through unchanged.
    const std::string junk = "RIFX and more";
    auto refused = quarn_media::wav::parse_wav(wav::bytes_of(junk));
    ASSERT_FALSE(refused);
    EXPECT_EQ(wav_io::decode_stem_wav(wav::bytes_of(junk)).error(), refused.error().message);
}

std::uint32_t u32_at(const std::vector<std::byte>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::to_integer<std::uint32_t>(b[at + i]);
    return v;
}

TEST(StemWav, EncodesAFloatWav) {
    const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 2.0f, 0.5f, -0.5f, 0.25f, -0.25f};
    const auto bytes = wav_io::encode_wav_f32(buffer(samples, 2, 48000));
    ASSERT_EQ(bytes.size(), 90u);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32_at(bytes, 4), 82u);
    EXPECT_EQ(u32_at(bytes, 16), 18u);
    EXPECT_EQ(u32_at(bytes, 20) & 0xFFFF, 3u);
    EXPECT_EQ(u32_at(bytes, 28), 384000u);
    EXPECT_EQ(u32_at(bytes, 32) & 0xFFFF, 8u);
    EXPECT_EQ(u32_at(bytes, 32) >> 16, 32u);
    EXPECT_EQ(std::memcmp(bytes.data() + 38, "fact", 4), 0);
    EXPECT_EQ(u32_at(bytes, 46), 4u); // frames
    EXPECT_EQ(std::memcmp(bytes.data() + 50, "data", 4), 0);
    EXPECT_EQ(u32_at(bytes, 54), 32u);
    EXPECT_EQ(u32_at(bytes, 58 + 3 * 4), std::bit_cast<std::uint32_t>(2.0f));
    // The strict reader accepts it and decoding gives the samples back bit for bit.
    auto facts = quarn_media::wav::parse_wav(std::span<const std::byte>(bytes));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->frames, 4u);
    EXPECT_EQ(facts->channels, 2u);
    auto back = wav_io::decode_stem_wav(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->samples, samples);
}

} // namespace

} // namespace stem_mix_test
