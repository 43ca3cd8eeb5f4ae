// WAV export: sample scaling, clamping and gain, the block-by-block conversion against a decode
// of the whole file, and chunks and tags as outside readers (libsndfile, soxi, ffprobe) see them.
#include "export_tags_support.hpp"
#include "quarn_media/export/flac.hpp"
#include "quarn_media/level.hpp"

#include "quarn_test/support.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <optional>
#include <random>

namespace export_test {
namespace {

// The integer samples of a PCM file through libsndfile (16 bits as shorts, 24 in the top of ints).
std::vector<std::int32_t> sndfile_ints(const fs::path& file, int bits, SF_INFO& info) {
    info = {};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
    std::vector<int> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_int(f, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(f);
    std::vector<std::int32_t> out;
    for (const int x : v)
        out.push_back(x >> (32 - bits));
    return out;
}

TEST(ExportWav, ScalingClampingAndGain) {
    quarn_test::TempDir dir;
    const std::vector<double> source = {1.0, -1.0, 0.5, -0.25, 0.0000153, -0.0000153};
    const auto wav = quarn_test::wav::wav_f32(2, 48000, source);
    const std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> cases = {
        {16, {32767, -32768, 16384, -8192, 1, -1}},
        {24, {8388607, -8388608, 4194304, -2097152, 128, -128}},
    };
    for (const auto& [bits, want] : cases) {
        ExportRequest r;
        r.bits = bits;
        auto out = export_audio(bytes_of(wav), r);
        ASSERT_TRUE(out);
        const auto file = dir / ("scaled" + std::to_string(bits) + ".wav");
        export_support::write_bytes(file, *out);
        SF_INFO info;
        EXPECT_EQ(sndfile_ints(file, static_cast<int>(bits), info), want);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24));
    }
    ExportRequest half;
    half.gain_db = -6.0206;
    half.range = ExportRange{1, 3}; // frames 1 and 2: 0.5, -0.25, 0.0000153, -0.0000153
    auto out = export_audio(bytes_of(wav), half);
    ASSERT_TRUE(out);
    const auto file = dir / "half.wav";
    export_support::write_bytes(file, *out);
    SF_INFO info;
    const auto got = sndfile_ints(file, 16, info);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NEAR(got[0], 8192, 1);
    EXPECT_NEAR(got[1], -4096, 1);
}

// The export converts block by block straight from the file's bytes, with a shortcut where the
// scaling is exact; its files must be those of the definition: the whole file decoded to
// doubles, cut, each sample rounded with std::round and clamped, then written. Sources of every
// layout, gains that leave exact halves and values past full scale, ranges that start and end
// inside blocks, and a non-finite sample outside the range, which the decoder still refuses.
TEST(ExportAudio, BlockByBlockGivesTheFilesOfTheWholeDecode) {
    using namespace wav_fixtures;
    using namespace quarn_test::wav;
    std::mt19937_64 rng(656);
    std::uniform_real_distribution<double> uniform(-1.2, 1.2);
    auto signal = [&](std::size_t values) {
        std::vector<double> v(values);
        for (auto& x : v)
            x = uniform(rng);
        // Exact halves at the output scale, and the extremes.
        if (values > 8) {
            v[1] = 0.5 / 32768;
            v[2] = -1.5 / 32768;
            v[3] = 2.5 / 8388608;
            v[4] = -1.0;
            v[5] = 32767.0 / 32768;
        }
        return v;
    };
    auto file = [](std::uint16_t tag, std::uint16_t bits, std::uint16_t channels,
                   const std::vector<double>& v) {
        std::string data;
        for (const double x : v) {
            const double c = std::clamp(x, -1.0, 1.0);
            if (tag == 3)
                data +=
                    bits == 32 ? float32(std::vector<double>{x}) : float64(std::vector<double>{x});
            else if (bits == 8)
                put(data, static_cast<std::uint8_t>(std::lround(c * 127) + 128), 1);
            else if (bits == 16)
                data += pcm16(std::vector<double>{x});
            else if (bits == 24)
                put(data, static_cast<std::uint32_t>(std::lround(c * 8388607)), 3);
            else
                put(data, static_cast<std::uint32_t>(std::llround(c * 2147483647.0)), 4);
        }
        return quarn_test::wav::riff(
            {{"fmt ", fmt_payload({tag, channels, 44100, bits})}, {"data", data}});
    };
    auto expected = [](std::span<const std::byte> wav, const ExportRequest& r) {
        const auto decoded = quarn_media::level::decode(wav);
        const std::uint32_t channels = decoded->facts.channels;
        const ExportRange range = r.range.value_or(ExportRange{0, decoded->facts.frames});
        const double gain = std::pow(10.0, r.gain_db / 20);
        const double scale = r.bits == 16 ? 32768.0 : 8388608.0;
        std::vector<std::int32_t> ints;
        for (std::uint64_t i = range.start_frame * channels; i < range.end_frame * channels; ++i) {
            const double v = std::round((decoded->samples[i] * gain) * scale);
            ints.push_back(
                std::isnan(v) ? 0 : static_cast<std::int32_t>(std::clamp(v, -scale, scale - 1)));
        }
        const OutputFormat format{decoded->facts.sample_rate_hz, channels, r.bits};
        return r.format == ExportFormat::Flac ? flac::write(format, ints, r.tags)
                                              : riff::write(format, ints, r.tags);
    };
    struct Source {
        const char* name;
        std::uint16_t tag, bits, channels;
        std::size_t frames;
    };
    const Source sources[] = {
        {"8-bit mono", 1, 8, 1, 9001},
        {"16-bit stereo", 1, 16, 2, 12289},
        {"24-bit, three channels", 1, 24, 3, 8193},
        {"32-bit stereo", 1, 32, 2, 5000},
        {"float stereo", 3, 32, 2, 10007},
        {"double mono", 3, 64, 1, 4999},
    };
    for (const auto& src : sources) {
        const auto wav = file(src.tag, src.bits, src.channels, signal(src.frames * src.channels));
        for (const auto format : {ExportFormat::Wav, ExportFormat::Flac})
            for (const int width : {8, 4, 2})
                for (const std::uint32_t bits : {16u, 24u})
                    for (const double gain : {0.0, -0.0, -1.5, -6.020599913279624})
                        for (const auto range : {std::optional<ExportRange>{},
                                                 std::optional(ExportRange{1, src.frames - 3}),
                                                 std::optional(ExportRange{4095, 4098})}) {
                            if (!detail::use_scale_width(width)) continue;
                            SCOPED_TRACE(
                                std::string(src.name) + ", width " + std::to_string(width) +
                                (format == ExportFormat::Flac ? " flac " : " wav ") +
                                std::to_string(bits) + " bits, gain " + std::to_string(gain) +
                                (range ? ", " + to_text(*range) : ", whole"));
                            ExportRequest r;
                            r.format = format;
                            r.bits = bits;
                            r.gain_db = gain;
                            r.range = range;
                            r.tags.title = "Equal";
                            const auto got = export_audio(bytes_of(wav), r);
                            ASSERT_TRUE(got) << got.error().message;
                            EXPECT_TRUE(*got == expected(bytes_of(wav), r));
                        }
    }
    ASSERT_TRUE(detail::use_scale_width(0));

    // A NaN before the range and one after it: the whole file is still checked, in file order.
    std::vector<double> v = signal(2 * 3000);
    v[2 * 100 + 1] = NAN;
    v[2 * 2900] = INFINITY;
    const auto bad = wav_f32(2, 44100, v);
    ExportRequest r;
    r.format = ExportFormat::Flac;
    r.range = ExportRange{1000, 2000};
    const auto refused = export_audio(bytes_of(bad), r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "non_finite_sample");
    EXPECT_EQ(refused.error().message, "non-finite sample at frame 100, channel 1");
}

TEST(ExportWav, ChunksAndTagsAsOutsideReadersSeeThem) {
    quarn_test::TempDir dir;
    const auto source = quarn_test::wav::wav16(2, 44100, wav_fixtures::sine(44100, 1, 440, 0.5, 2));
    ExportRequest r;
    r.bits = 24;
    r.tags = full_tags();
    auto out = export_audio(bytes_of(source), r);
    ASSERT_TRUE(out);
    const std::string s = to_string(*out);
    // fmt, the INFO list, the id3 chunk, then data.
    EXPECT_EQ(s.substr(12, 4), "fmt ");
    EXPECT_EQ(s.substr(36, 4), "LIST");
    EXPECT_NE(s.find("id3 "), std::string::npos);
    EXPECT_LT(s.find("id3 "), s.find("data"));
    EXPECT_EQ(s.substr(s.find("id3 ") + 8, 4), std::string("ID3\x04", 4));
    const auto file = dir / "tagged.wav";
    export_support::write_bytes(file, *out);

    const auto soxi = child::run({"soxi", file.string()});
    ASSERT_EQ(soxi.status, 0) << soxi.output;
    EXPECT_NE(soxi.output.find("Channels       : 2"), std::string::npos) << soxi.output;
    EXPECT_NE(soxi.output.find("Sample Rate    : 44100"), std::string::npos);
    EXPECT_NE(soxi.output.find("Precision      : 24-bit"), std::string::npos);
    EXPECT_NE(soxi.output.find("Duration       : 00:00:01.00 = 44100 samples"), std::string::npos);

    const auto probe = export_support::ffprobe(file);
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe_value(probe.output, "codec_name"), "pcm_s24le");
    EXPECT_EQ(probe_value(probe.output, "TAG:title"), "Night Drive") << probe.output;
    EXPECT_EQ(probe_value(probe.output, "TAG:artist"), "Quarn User");
    EXPECT_EQ(probe_value(probe.output, "TAG:comment"), "a recipe");
    EXPECT_EQ(probe_value(probe.output, "TAG:encoder"), "Quarn");
    // ffmpeg reads the id3 chunk's tag too, but prefers the INFO list for the fields both carry;
    // its log shows the tag it found (the bpm, key and lyrics frames are read from the same bytes
    // in the MP3 test).
    const auto debug = child::run({"ffprobe", "-v", "debug", file.string()});
    const std::size_t id3_size = tags::id3(full_tags())->size() - 10;
    EXPECT_NE(debug.output.find("id3v2 ver:4 flags:00 len:" + std::to_string(id3_size)),
              std::string::npos)
        << debug.output;

    // No fields: an INFO list with only ISFT and no id3 chunk.
    ExportRequest plain;
    auto untagged = export_audio(bytes_of(source), plain);
    ASSERT_TRUE(untagged);
    const std::string u = to_string(*untagged);
    EXPECT_EQ(u.substr(36, 30), std::string("LIST\x12\0\0\0INFOISFT\x06\0\0\0Quarn\0data", 30));
    EXPECT_EQ(u.find("id3 "), std::string::npos);
    EXPECT_EQ(export_audio(bytes_of(source), plain), untagged); // deterministic
}

} // namespace
} // namespace export_test
