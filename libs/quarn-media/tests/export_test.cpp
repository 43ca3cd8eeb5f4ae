// Audio export and its tags: the tag encodings byte for byte, ranges, the refusals in their
// order, sample scaling, WAV, FLAC and MP3 files checked by outside readers (libsndfile, soxi,
// ffprobe, ffmpeg), re-tagging, and saving an export beside the user's chosen path.
#include "quarn_media/export.hpp"
#include "quarn_media/export/flac.hpp"
#include "quarn_media/level.hpp"

#include "export_support.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>

namespace export_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_media::export_;
using export_support::probe_value;
using export_support::to_bytes;
using export_support::to_string;
using quarn_test::wav::bytes_of;

std::string hex(std::span<const std::byte> b) {
    return quarn_json::ascii::to_hex(b.data(), b.size());
}

std::string hex(std::string_view s) {
    return hex(std::as_bytes(std::span(s.data(), s.size())));
}

ExportTags full_tags() {
    ExportTags t;
    t.title = "Night Drive";
    t.artist = "Quarn User";
    t.bpm = 119.6;
    t.key = tags::key_label("F#", true);
    t.lyrics = "la la la";
    t.comment = "a recipe";
    return t;
}

// ---- Tags -------------------------------------------------------------------------------

TEST(ExportTags, FieldsAreTrimmedOrderedAndKeptWhenNotEmpty) {
    EXPECT_TRUE(tags::fields({}).empty());
    ExportTags blank;
    blank.title = "  \t";
    blank.artist = "\u3000";
    blank.key = "";
    blank.lyrics = "\n";
    blank.comment = " ";
    EXPECT_TRUE(tags::fields(blank).empty());

    ExportTags t;
    t.comment = " c ";
    t.lyrics = "l";
    t.key = "Am";
    t.bpm = 119.6;
    t.artist = "\u00A0a b\u2003";
    t.title = "t";
    const std::vector<tags::Field> want = {{"title", "t"}, {"artist", "a b"}, {"bpm", "120"},
                                           {"key", "Am"},  {"lyrics", "l"},   {"comment", "c"}};
    EXPECT_EQ(tags::fields(t), want);
}

TEST(ExportTags, BpmIsRoundedAndOnlyWhenPositiveAndFinite) {
    const std::vector<std::pair<double, std::string>> kept = {
        {119.6, "120"}, {0.3, "0"}, {0.5, "1"}, {128, "128"}, {1e20, "100000000000000000000"}};
    for (const auto& [bpm, text] : kept) {
        ExportTags t;
        t.bpm = bpm;
        EXPECT_EQ(tags::fields(t), (std::vector<tags::Field>{{"bpm", text}})) << bpm;
    }
    for (const double bpm :
         std::initializer_list<double>{0.0, -0.0, -120.0, NAN, INFINITY, -INFINITY}) {
        ExportTags t;
        t.bpm = bpm;
        EXPECT_TRUE(tags::fields(t).empty()) << bpm;
    }
}

TEST(ExportTags, KeyLabel) {
    EXPECT_EQ(tags::key_label("A", true), "Am");
    EXPECT_EQ(tags::key_label("A", false), "A");
    EXPECT_EQ(tags::key_label("F#", true), "F#m");
}

TEST(ExportTags, Id3v24Bytes) {
    EXPECT_FALSE(tags::id3({}).has_value());
    ExportTags t;
    t.title = "abc";
    // Header with the synchsafe size 14, then TIT2 with a 4-byte body: UTF-8, "abc".
    EXPECT_EQ(hex(*tags::id3(t)), "4944330400000000000e"
                                  "5449543200000004000003616263");
    ExportTags all;
    all.artist = "A";
    all.bpm = 90;
    all.key = "Am";
    all.lyrics = std::string(200, 'x'); // body 205 bytes: synchsafe 01 4d
    all.comment = "c";
    const auto tag = *tags::id3(all);
    const std::string s = to_string(tag);
    EXPECT_EQ(s.substr(0, 6), std::string("ID3\x04\x00\x00", 6));
    std::size_t at = 10;
    std::vector<std::string> ids;
    while (at < s.size()) {
        ids.push_back(s.substr(at, 4));
        const std::size_t size = (std::size_t(s[at + 4]) << 21) | (std::size_t(s[at + 5]) << 14) |
                                 (std::size_t(s[at + 6]) << 7) | std::size_t(s[at + 7]);
        if (ids.back() == "USLT") {
            EXPECT_EQ(hex(s.substr(at + 4, 4)), "0000014d");
            EXPECT_EQ(s.substr(at + 10, 5), std::string("\x03"
                                                        "eng\x00",
                                                        5));
        }
        if (ids.back() == "COMM") {
            EXPECT_EQ(s.substr(at + 10), std::string("\x03"
                                                     "eng\x00"
                                                     "c",
                                                     6));
        }
        if (ids.back() == "TBPM") {
            EXPECT_EQ(s.substr(at + 10, size), "\x03"
                                               "90");
        }
        at += 10 + size;
    }
    EXPECT_EQ(at, s.size());
    EXPECT_EQ(ids, (std::vector<std::string>{"TPE1", "TBPM", "TKEY", "USLT", "COMM"}));
    const std::size_t frames = s.size() - 10;
    EXPECT_EQ(hex(s.substr(6, 4)), hex(std::string{static_cast<char>((frames >> 21) & 0x7F),
                                                   static_cast<char>((frames >> 14) & 0x7F),
                                                   static_cast<char>((frames >> 7) & 0x7F),
                                                   static_cast<char>(frames & 0x7F)}));
}

TEST(ExportTags, VorbisCommentBytes) {
    EXPECT_EQ(hex(tags::vorbis_comment({})), "05000000" + hex("Quarn") + "00000000");
    ExportTags t;
    t.title = "T";
    t.bpm = 100;
    EXPECT_EQ(hex(tags::vorbis_comment(t)), "05000000" + hex("Quarn") + "02000000" + "07000000" +
                                                hex("TITLE=T") + "07000000" + hex("BPM=100"));
}

TEST(ExportTags, RiffInfoSubchunksArePaddedToEvenSizes) {
    EXPECT_EQ(to_string(tags::riff_info({})), std::string("INFOISFT\x06\0\0\0Quarn\0", 18));
    ExportTags three;
    three.title = "abc"; // size 4, no pad
    EXPECT_EQ(to_string(tags::riff_info(three)),
              std::string("INFOINAM\x04\0\0\0abc\0ISFT\x06\0\0\0Quarn\0", 30));
    ExportTags four;
    four.title = "abcd"; // size 5 and a pad byte
    four.artist = "x";
    four.comment = "yz";
    four.bpm = 1;
    four.key = "C";
    four.lyrics = "words";
    EXPECT_EQ(to_string(tags::riff_info(four)),
              std::string("INFOINAM\x05\0\0\0abcd\0\0IART\x02\0\0\0x\0ICMT\x03\0\0\0yz\0\0"
                          "ISFT\x06\0\0\0Quarn\0",
                          54));
}

// ---- Ranges and refusals ---------------------------------------------------------------------

TEST(ExportRange, FrameRange) {
    EXPECT_EQ(frame_range(1.5, 3, 44100, 10'000'000), (ExportRange{66150, 132300}));
    EXPECT_EQ(frame_range(0, 100, 44100, 1000), (ExportRange{0, 1000}));
    EXPECT_EQ(frame_range(0.5 / 44100, 1, 44100, 44100), (ExportRange{1, 44100})); // half away
    EXPECT_EQ(frame_range(0, 1e300, 48000, 7), (ExportRange{0, 7}));
    const std::vector<std::tuple<double, double, std::string>> refused = {
        {0, -1, "range 0..-1 s selects no audio"},
        {1, 1.000001, "range 1..1.000001 s selects no audio"},
        {2, 1, "range 2..1 s selects no audio"},
        {10, 20, "range 10..20 s selects no audio"}, // beyond the track
        {-1, 2, "range -1..2 s is not valid"},
        {NAN, 2, "range NaN..2 s is not valid"},
        {0, INFINITY, "range 0..inf s is not valid"},
        {-INFINITY, 1, "range -inf..1 s is not valid"},
    };
    for (const auto& [start, end, message] : refused) {
        const auto r = frame_range(start, end, 44100, 44100);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().code, "bad_range");
        EXPECT_EQ(r.error().message, message);
        EXPECT_EQ(r.error().display(), message);
    }
    EXPECT_EQ(to_text({0, 480}), "ExportRange { start_frame: 0, end_frame: 480 }");
}

TEST(ExportAudio, RefusalsInTheirOrder) {
    const auto good = quarn_test::wav::wav16(2, 44100, wav_fixtures::sine(44100, 0.1, 440, 0.5, 2));
    const auto garbage = to_bytes("not a wav file at all");
    auto refusal = [](std::span<const std::byte> wav, ExportRequest r) {
        auto out = export_audio(wav, r);
        return out ? std::string("ok") : std::string(out.error().code) + ": " + out.error().message;
    };
    ExportRequest r;
    r.format = ExportFormat::Wav;
    r.bits = 32;
    EXPECT_EQ(refusal(garbage, r), "bad_bits: cannot export 32-bit audio"); // before decoding
    r.format = ExportFormat::Flac;
    r.bits = 8;
    EXPECT_EQ(refusal(garbage, r), "bad_bits: cannot export 8-bit audio");
    r.format = ExportFormat::Mp3; // bits are not looked at
    EXPECT_EQ(refusal(bytes_of(good), r), "ok");

    r = {};
    r.gain_db = 1e-300;
    EXPECT_EQ(refusal(garbage, r),
              "bad_gain: gain 0." + std::string(299, '0') + "1 dB is not a cut");
    for (const double gain : std::initializer_list<double>{NAN, INFINITY, -INFINITY, 0.5}) {
        r.gain_db = gain;
        EXPECT_EQ(refusal(garbage, r).substr(0, 15), "bad_gain: gain ") << gain;
    }
    r.gain_db = -0.0;
    r.tags.lyrics = std::string(kMaxTagBytes, 'x');
    r.tags.title = "t";
    EXPECT_EQ(refusal(garbage, r), "bad_tags: tags hold 8388609 bytes, over 8388608");
    r.tags = {};

    // The decoder's refusal, code and message unchanged.
    const auto decoder = quarn_media::level::decode(garbage);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(refusal(garbage, r),
              std::string(decoder.error().code()) + ": " + decoder.error().message());

    r.range = ExportRange{0, 0};
    EXPECT_EQ(refusal(bytes_of(good), r),
              "bad_range: frames ExportRange { start_frame: 0, end_frame: 0 } are outside the "
              "track");
    r.range = ExportRange{0, 4411};
    EXPECT_EQ(refusal(bytes_of(good), r),
              "bad_range: frames ExportRange { start_frame: 0, end_frame: 4411 } are outside the "
              "track");
    r.range = ExportRange{10, 4410};
    EXPECT_EQ(refusal(bytes_of(good), r), "ok");
    r.range.reset();
    // The decoder refuses an empty track before the range is looked at.
    const auto empty = quarn_test::wav::wav16(2, 44100, {});
    const auto empty_refusal = quarn_media::level::decode(bytes_of(empty));
    ASSERT_FALSE(empty_refusal);
    EXPECT_EQ(refusal(bytes_of(empty), r),
              std::string(empty_refusal.error().code()) + ": " + empty_refusal.error().message());

    r.format = ExportFormat::Mp3;
    const auto low = quarn_test::wav::wav16(6, 22050, wav_fixtures::sine(22050, 0.1, 440, 0.5, 6));
    EXPECT_EQ(refusal(bytes_of(low), r),
              "bad_rate: MP3 export needs 32, 44.1 or 48 kHz, not 22050 Hz"); // rate first
    const auto six = quarn_test::wav::wav16(6, 44100, wav_fixtures::sine(44100, 0.1, 440, 0.5, 6));
    EXPECT_EQ(refusal(bytes_of(six), r), "bad_channels: MP3 export needs mono or stereo, not 6");
    r.format = ExportFormat::Flac;
    EXPECT_EQ(refusal(bytes_of(six), r), "ok");
    const auto nine =
        quarn_test::wav::wav16(9, 44100, wav_fixtures::sine(44100, 0.01, 440, 0.5, 9));
    EXPECT_EQ(refusal(bytes_of(nine), r), "bad_channels: FLAC export needs 1 to 8 channels, not 9");
    r.format = ExportFormat::Wav;
    EXPECT_EQ(refusal(bytes_of(nine), r), "ok");
}

// ---- WAV ----------------------------------------------------------------------------------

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

// ---- Re-tagging ------------------------------------------------------------------------------

struct RiffChunk {
    std::string id;
    std::string body;
};

std::vector<RiffChunk> chunks_of(const std::string& s) {
    std::vector<RiffChunk> out;
    std::size_t at = 12;
    while (at + 8 <= s.size()) {
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i)
            size =
                (size << 8) | static_cast<unsigned char>(s[at + 4 + static_cast<std::size_t>(i)]);
        out.push_back({s.substr(at, 4), s.substr(at + 8, size)});
        at += 8 + size + (size % 2);
    }
    return out;
}

TEST(Retag, ReplacesInfoAndId3BeforeDataAndKeepsTheRest) {
    using quarn_test::wav::Chunk;
    const std::string smpl(60, '\x05');
    const auto original = quarn_test::wav::riff({
        {"LIST", "INFOINAM\x02\0\0\0x\0"},
        {"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 16})},
        {"ID3 ", "ID3old"},
        {"smpl", smpl},
        {"LIST", "adtlnote"},
        {"id3 ", "ID3older"},
        {"data", std::string("\x01\x02\x03\x04\x05\x06", 6)},
        {"cue ", std::string("\x07", 1)}, // odd, padded
    });
    const auto tagged = retag::retag_wav(to_bytes(original), full_tags());
    const auto chunks = chunks_of(to_string(tagged));
    std::vector<std::string> ids;
    for (const auto& c : chunks)
        ids.push_back(c.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"fmt ", "smpl", "LIST", "LIST", "id3 ", "data", "cue "}));
    EXPECT_EQ(chunks[0].body, quarn_test::wav::fmt_payload({1, 1, 8000, 16}));
    EXPECT_EQ(chunks[1].body, smpl);
    EXPECT_EQ(chunks[2].body, "adtlnote");
    EXPECT_EQ(chunks[3].body, to_string(tags::riff_info(full_tags())));
    EXPECT_EQ(chunks[4].body, to_string(*tags::id3(full_tags())));
    EXPECT_EQ(chunks[5].body, std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(chunks[6].body, "\x07");
    const std::string t = to_string(tagged);
    std::uint32_t riff = 0;
    for (int i = 3; i >= 0; --i)
        riff = (riff << 8) | static_cast<unsigned char>(t[4 + static_cast<std::size_t>(i)]);
    EXPECT_EQ(riff, t.size() - 8);

    // Without fields: the INFO list holds ISFT only and no id3 chunk is written.
    const auto plain = chunks_of(to_string(retag::retag_wav(to_bytes(original), {})));
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_EQ(plain[3].body, std::string("INFOISFT\x06\0\0\0Quarn\0", 18));
    EXPECT_EQ(plain[4].id, "data");
}

TEST(Retag, LeavesAnythingElseUnchanged) {
    const auto good = quarn_test::wav::wav16(1, 8000, std::vector<double>{0.1, 0.2});
    std::vector<std::string> inputs = {
        "",
        "RIFF",
        quarn_test::wav::riff({}), // no chunks
        std::string("RIFX\x04\0\0\0WAVEfmt ", 16),
        quarn_test::wav::riff(
            {{"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 16})}}), // no data
        quarn_test::wav::riff({{"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 16})},
                               {"data", "ab", true, 100}}), // runs past the end
    };
    for (int stray = 1; stray <= 7; ++stray)
        inputs.push_back(good + std::string(static_cast<std::size_t>(stray), 'x'));
    for (const auto& in : inputs) {
        EXPECT_EQ(to_string(retag::retag_wav(to_bytes(in), full_tags())), in) << hex(in);
    }
    // A last pad byte may be missing.
    const auto odd = quarn_test::wav::riff(
        {{"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 8})}, {"data", "abc", false}});
    const auto chunks = chunks_of(to_string(retag::retag_wav(to_bytes(odd), {})));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].body, "abc");
}

// ---- Saving ------------------------------------------------------------------------------

std::vector<std::string> names_in(const fs::path& dir) {
    return quarn_test::entries(dir);
}

TEST(SaveFile, KeepWritesOnlyToAFreeNameWithMode0644) {
    quarn_test::TempDir dir;
    const auto bytes = to_bytes("RIFF....");
    ASSERT_TRUE(save_file(dir / "a.wav", bytes, Existing::Keep));
    EXPECT_EQ(export_support::read_text(dir / "a.wav"), "RIFF....");
    EXPECT_EQ(quarn_test::file_mode(dir / "a.wav"), 0644u);

    quarn_test::write_file(dir / "b.wav", "theirs");
    const auto refused = save_file(dir / "b.wav", bytes, Existing::Keep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "dest_exists");
    EXPECT_EQ(refused.error().message, (dir / "b.wav").string() + " already exists");
    EXPECT_EQ(export_support::read_text(dir / "b.wav"), "theirs");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.wav", "b.wav"}));
}

TEST(SaveFile, ReplaceSwapsTheChosenFileAndNeverWritesThroughALink) {
    quarn_test::TempDir dir;
    quarn_test::write_file(dir / "chosen.wav", "old");
    ::chmod((dir / "chosen.wav").c_str(), 0666);
    ASSERT_TRUE(save_file(dir / "chosen.wav", to_bytes("new"), Existing::Replace));
    EXPECT_EQ(export_support::read_text(dir / "chosen.wav"), "new");
    EXPECT_EQ(quarn_test::file_mode(dir / "chosen.wav"), 0644u);

    quarn_test::write_file(dir / "elsewhere.wav", "keep me");
    fs::create_symlink(dir / "elsewhere.wav", dir / "link.wav");
    ASSERT_TRUE(save_file(dir / "link.wav", to_bytes("export"), Existing::Replace));
    EXPECT_FALSE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(export_support::read_text(dir / "link.wav"), "export");
    EXPECT_EQ(export_support::read_text(dir / "elsewhere.wav"), "keep me");
}

TEST(SaveFile, FailuresLeaveNothingBehind) {
    quarn_test::TempDir dir;
    fs::create_directory(dir / "folder.wav");
    const auto onto_folder = save_file(dir / "folder.wav", to_bytes("x"), Existing::Replace);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().code, "write_failed");
    EXPECT_TRUE(fs::is_directory(dir / "folder.wav"));

    const auto no_parent = save_file(dir / "missing" / "a.wav", to_bytes("x"), Existing::Keep);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().code, "write_failed");

    // A write that fails half-way (the file-size limit) removes its temporary.
    std::vector<std::byte> big(256 * 1024, std::byte{7});
    {
        export_support::FileSizeLimit limit(64 * 1024);
        const auto cut = save_file(dir / "big.wav", big, Existing::Keep);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().code, "write_failed");
        EXPECT_EQ(cut.error().message, std::make_error_code(std::errc::file_too_large).message());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.wav"}));
}

} // namespace

} // namespace export_test
