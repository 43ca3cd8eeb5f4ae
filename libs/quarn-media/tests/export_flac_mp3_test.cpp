// FLAC and MP3 export as outside readers (ffprobe, ffmpeg) see them: range, gain and tags, a
// constant bit rate with the tone intact, and an MP3 without tags.
#include "export_tags_support.hpp"

#include "quarn_test/support.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace export_test {
namespace {

// ---- FLAC ---------------------------------------------------------------------------------

TEST(ExportFlac, RangeGainAndTagsAsOutsideReadersSeeThem) {
    quarn_test::TempDir dir;
    const auto signal = wav_fixtures::pink_noise(48000, 1.0, 0.9, 2, 21);
    const auto source = quarn_test::wav::wav_f32(2, 48000, signal);
    const auto range = frame_range(0.25, 0.75, 48000, 48000);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (ExportRange{12000, 36000}));
    for (const std::uint32_t bits : {16u, 24u}) {
        SCOPED_TRACE(bits);
        ExportRequest r;
        r.format = ExportFormat::Flac;
        r.range = *range;
        r.gain_db = -3;
        r.bits = bits;
        r.tags = full_tags();
        const auto out = export_audio(bytes_of(source), r);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(export_audio(bytes_of(source), r), out); // deterministic
        const auto file = dir / ("export" + std::to_string(bits) + ".flac");
        export_support::write_bytes(file, *out);
        const auto tested = child::run({"flac", "-t", "-s", file.string()});
        EXPECT_EQ(tested.status, 0) << tested.output;

        const auto soxi = child::run({"soxi", file.string()});
        ASSERT_EQ(soxi.status, 0) << soxi.output;
        EXPECT_NE(soxi.output.find("Channels       : 2"), std::string::npos) << soxi.output;
        EXPECT_NE(soxi.output.find("Sample Rate    : 48000"), std::string::npos);
        EXPECT_NE(soxi.output.find("Precision      : " + std::to_string(bits) + "-bit"),
                  std::string::npos);
        EXPECT_NE(soxi.output.find("= 24000 samples"), std::string::npos);
        EXPECT_EQ(child::run({"soxi", "-a", file.string()}).output,
                  "TITLE=Night Drive\nARTIST=Quarn User\nBPM=120\nKEY=F#m\nLYRICS=la la la\n"
                  "COMMENT=a recipe\n");

        const auto probe = export_support::ffprobe(file);
        ASSERT_EQ(probe.status, 0) << probe.output;
        EXPECT_EQ(probe_value(probe.output, "codec_name"), "flac");
        EXPECT_EQ(probe_value(probe.output, "bits_per_raw_sample"), std::to_string(bits));
        EXPECT_EQ(probe_value(probe.output, "duration_ts"), "24000");
        EXPECT_EQ(probe_value(probe.output, "TAG:TITLE"), "Night Drive") << probe.output;
        EXPECT_EQ(probe_value(probe.output, "TAG:ARTIST"), "Quarn User");
        EXPECT_EQ(probe_value(probe.output, "TAG:BPM"), "120");
        EXPECT_EQ(probe_value(probe.output, "TAG:KEY"), "F#m");
        EXPECT_EQ(probe_value(probe.output, "TAG:LYRICS"), "la la la");
        EXPECT_EQ(probe_value(probe.output, "TAG:COMMENT"), "a recipe");

        // Decoded by the reference tool: the selected frames, each sample (a float of the
        // source) times the gain, scaled to the bit depth, rounded half away from zero and
        // clamped (the noise has peaks above full scale).
        const auto raw = dir / "export.raw";
        const auto decoded =
            child::run({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                        "--sign=signed", "-o", raw.string(), file.string()});
        ASSERT_EQ(decoded.status, 0) << decoded.output;
        const auto got =
            export_support::from_raw(export_support::read_text(raw), static_cast<int>(bits / 8));
        ASSERT_EQ(got.size(), 2 * 24000u);
        const double scale = bits == 16 ? 32768.0 : 8388608.0;
        const double gain = std::pow(10.0, -3.0 / 20);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double x = static_cast<float>(signal[2 * 12000 + i]);
            const double want = std::clamp(std::round(x * gain * scale), -scale, scale - 1);
            differing += got[i] != static_cast<std::int32_t>(want);
        }
        EXPECT_EQ(differing, 0u);
    }
}

// ---- MP3 ----------------------------------------------------------------------------------

std::vector<float> ffmpeg_decode(const fs::path& file, int channels) {
    const fs::path raw = file.string() + ".f32";
    const auto decoded = child::run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", file.string(),
                                     "-f", "f32le", "-ac", std::to_string(channels), raw.string()});
    if (decoded.status != 0) throw std::runtime_error(decoded.output);
    const std::string bytes = export_support::read_text(raw);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(ExportMp3, ConstantBitRateWithTagsAndTheToneIntact) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    for (const Case c : {Case{44100, 2}, Case{48000, 1}, Case{32000, 2}}) {
        SCOPED_TRACE(c.rate);
        quarn_test::TempDir dir;
        const auto signal = wav_fixtures::sine(c.rate, 2.0, 1000, 0.5, c.channels);
        const auto source = quarn_test::wav::wav_f32(c.channels, c.rate, signal);
        ExportRequest r;
        r.format = ExportFormat::Mp3;
        r.tags = full_tags();
        r.gain_db = -6.0206; // halves the tone
        auto out = export_audio(bytes_of(source), r);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(to_string(*out).substr(0, 4), std::string("ID3\x04", 4));
        EXPECT_EQ(export_audio(bytes_of(source), r), out); // deterministic
        const auto file = dir / "tone.mp3";
        export_support::write_bytes(file, *out);

        const auto probe = export_support::ffprobe(file);
        ASSERT_EQ(probe.status, 0) << probe.output;
        EXPECT_EQ(probe_value(probe.output, "codec_name"), "mp3");
        EXPECT_EQ(probe_value(probe.output, "sample_rate"), std::to_string(c.rate));
        EXPECT_EQ(probe_value(probe.output, "channels"), std::to_string(c.channels));
        EXPECT_EQ(probe_value(probe.output, "bit_rate"), "320000") << probe.output;
        EXPECT_EQ(probe_value(probe.output, "TAG:title"), "Night Drive") << probe.output;
        EXPECT_EQ(probe_value(probe.output, "TAG:artist"), "Quarn User");
        EXPECT_EQ(probe_value(probe.output, "TAG:TBPM"), "120");
        EXPECT_EQ(probe_value(probe.output, "TAG:TKEY"), "F#m");
        EXPECT_EQ(probe_value(probe.output, "TAG:comment"), "a recipe");
        EXPECT_EQ(probe_value(probe.output, "TAG:lyrics-eng"), "la la la");

        // The decoder trims the encoder's delay from the Info frame: the same length and the
        // tone at a quarter of the power.
        const auto decoded = ffmpeg_decode(file, c.channels);
        EXPECT_EQ(decoded.size(), signal.size());
        double power = 0;
        std::size_t rising = 0;
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            power += double(decoded[i]) * decoded[i];
            if (i >= c.channels && decoded[i - c.channels] < 0 && decoded[i] >= 0) ++rising;
        }
        const double rms = std::sqrt(power / static_cast<double>(decoded.size()));
        EXPECT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.01);
        EXPECT_NEAR(static_cast<double>(rising) / c.channels, 2000, 3); // 1 kHz for 2 s
    }
}

TEST(ExportMp3, WithoutTagsTheFileStartsWithAnMpegFrame) {
    const auto source =
        quarn_test::wav::wav16(1, 44100, wav_fixtures::sine(44100, 0.5, 440, 0.5, 1));
    ExportRequest r;
    r.format = ExportFormat::Mp3;
    r.tags.title = "   ";
    auto out = export_audio(bytes_of(source), r);
    ASSERT_TRUE(out);
    ASSERT_GT(out->size(), 4u);
    EXPECT_EQ(std::to_integer<unsigned>((*out)[0]), 0xFFu);
    EXPECT_EQ(std::to_integer<unsigned>((*out)[1]) & 0xFEu, 0xFAu); // MPEG-1 Layer III
}

} // namespace
} // namespace export_test
