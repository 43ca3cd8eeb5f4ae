// Audio export's tags and its refusals: the tag encodings byte for byte, frame ranges, and the
// refusals in their order.
#include "export_tags_support.hpp"
#include "quarn_media/level.hpp"

#include "quarn_test/support.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace export_test {
namespace {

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

} // namespace
} // namespace export_test
