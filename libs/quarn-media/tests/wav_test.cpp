// The strict WAV reader: accepted layouts, every refusal in the order the checks run, a table of
// damaged headers, seeded mutations, and the on-disk walk agreeing with the in-memory one.
#include "quarn_media/wav.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>

namespace wav_test {

namespace {

using namespace quarn_media::wav;
using namespace wav_fixtures;
using namespace quarn_test::wav;
using quarn_contract::media::WavCodec;

std::string samples16(std::size_t frames, std::uint16_t channels) {
    return std::string(frames * channels * 2, '\x01');
}

std::string stereo16(std::size_t frames = 10) {
    return riff({{"fmt ", fmt_payload({1, 2, 44100, 16})}, {"data", samples16(frames, 2)}});
}

std::size_t key_count(const WavFacts& f) {
    auto v = quarn_json::to_value(f);
    return v.as_object().size();
}

TEST(WavReader, CanonicalStereoPcm) {
    const auto file = stereo16(25);
    auto facts = parse_wav(file);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->format_tag, 1u);
    EXPECT_EQ(facts->codec_tag, 1u);
    EXPECT_EQ(facts->codec, WavCodec::Pcm);
    EXPECT_EQ(facts->channels, 2u);
    EXPECT_EQ(facts->sample_rate_hz, 44100u);
    EXPECT_EQ(facts->bits_per_sample, 16u);
    EXPECT_EQ(facts->block_align_bytes, 4u);
    EXPECT_EQ(facts->byte_rate_bytes_per_sec, 176400u);
    EXPECT_EQ(facts->data_offset, 44u);
    EXPECT_EQ(facts->data_bytes, 100u);
    EXPECT_EQ(facts->frames, 25u);
    EXPECT_EQ(facts->container_bytes, file.size());
    EXPECT_DOUBLE_EQ(facts->duration_sec, 25.0 / 44100.0);
    EXPECT_FALSE(facts->valid_bits_per_sample);
    EXPECT_FALSE(facts->channel_mask);
    EXPECT_EQ(key_count(*facts), 13u);
    const auto text = quarn_json::to_text(*facts);
    EXPECT_EQ(text.find("validBitsPerSample"), std::string::npos);
    EXPECT_TRUE(
        text.starts_with(R"({"containerBytes":144,"formatTag":1,"codecTag":1,"codec":"pcm")"))
        << text;
}

TEST(WavReader, ExtensibleLayouts) {
    {
        const auto file = riff({{"fmt ", extensible_payload({1, 2, 48000, 24}, 24, 3, 1)},
                                {"data", std::string(6 * 4, '\0')}});
        auto facts = parse_wav(file);
        ASSERT_TRUE(facts) << facts.error().message;
        EXPECT_EQ(facts->format_tag, 65534u);
        EXPECT_EQ(facts->codec_tag, 1u);
        EXPECT_EQ(facts->codec, WavCodec::Pcm);
        EXPECT_EQ(facts->valid_bits_per_sample, 24u);
        EXPECT_EQ(facts->channel_mask, 3u);
        EXPECT_EQ(facts->data_offset, 12u + 8 + 40 + 8);
        EXPECT_EQ(key_count(*facts), 15u);
    }
    {
        const auto file = riff({{"fmt ", extensible_payload({1, 2, 48000, 32}, 32, 3, 3)},
                                {"data", std::string(8 * 3, '\0')}});
        auto facts = parse_wav(file);
        ASSERT_TRUE(facts) << facts.error().message;
        EXPECT_EQ(facts->codec_tag, 3u);
        EXPECT_EQ(facts->codec, WavCodec::IeeeFloat);
    }
    {
        // 20 valid bits in 24-bit containers.
        const auto file = riff({{"fmt ", extensible_payload({1, 1, 48000, 24}, 20, 4, 1)},
                                {"data", std::string(9, '\0')}});
        auto facts = parse_wav(file);
        ASSERT_TRUE(facts) << facts.error().message;
        EXPECT_EQ(facts->valid_bits_per_sample, 20u);
    }
}

TEST(WavReader, AcceptedOddities) {
    // A 64-bit float plain file.
    EXPECT_TRUE(parse_wav(
        riff({{"fmt ", fmt_payload({3, 1, 8000, 64})}, {"data", std::string(16, '\0')}})));
    // A 3-byte LIST chunk with its pad byte, and the data chunk before the fmt chunk with an
    // unknown chunk between them.
    auto facts = parse_wav(riff({{"LIST", "abc"},
                                 {"data", samples16(2, 2)},
                                 {"JUNK", std::string(7, 'j')},
                                 {"fmt ", fmt_payload({1, 2, 44100, 16})}}));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->data_offset, 12u + 8 + 4 + 8);
    EXPECT_EQ(facts->frames, 2u);
    // Mono 8-bit with an odd data size and its pad byte.
    facts =
        parse_wav(riff({{"fmt ", fmt_payload({1, 1, 8000, 8})}, {"data", std::string(5, '\x80')}}));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->frames, 5u);
    EXPECT_EQ(facts->block_align_bytes, 1u);
    // An 18-byte fmt chunk (extension size field) is read as the plain 16 bytes.
    facts = parse_wav(riff({{"fmt ", fmt_payload({1, 2, 44100, 16}) + std::string(2, '\0')},
                            {"data", samples16(3, 2)}}));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->frames, 3u);
}

struct Refusal {
    const char* name;
    std::string bytes;
    std::string_view code;
    std::string message; // empty: not checked
};

// Damaged headers: the container lying about its length, chunks that run past it, counts and
// rates of zero or absurd size, odd sizes without their pad byte, codecs not read.
std::vector<Refusal> refusals() {
    const std::string fmt16 = fmt_payload({1, 2, 44100, 16});
    const std::string data = samples16(4, 2);
    const std::string good = riff({{"fmt ", fmt16}, {"data", data}});
    std::vector<Refusal> t;
    t.push_back({"empty", "", "header_too_short", "WAV header is shorter than 12 bytes"});
    t.push_back({"eleven bytes", good.substr(0, 11), "header_too_short", ""});
    t.push_back({"not riff", "RIFX" + good.substr(4), "not_riff",
                 "WAV container does not start with RIFF"});
    t.push_back({"not wave", good.substr(0, 8) + "AVI " + good.substr(12), "not_wave",
                 "RIFF container is not WAVE"});
    t.push_back({"streaming riff size", riff({{"fmt ", fmt16}, {"data", data}}, 0xFFFFFFFFu),
                 "streaming_size", "RIFF length was never finalized"});
    t.push_back({"riff size 3", riff({}, 3), "bad_riff_size", "RIFF payload is too short: 3"});
    t.push_back({"riff size 4", riff({}, 4), "missing_fmt", "WAV has no supported fmt chunk"});
    t.push_back({"declares more than the file holds", riff({{"fmt ", fmt16}, {"data", data}}, 1000),
                 "truncated_container", "RIFF declares 1008 bytes; received 60"});
    t.push_back(
        {"trailing byte", good + "x", "trailing_bytes", "RIFF declares 60 bytes; received 61"});
    t.push_back({"data declares more than the file holds",
                 riff({{"fmt ", fmt16}, {"data", data, true, 1u << 30}}), "truncated_chunk",
                 "RIFF chunk payload exceeds container"});
    t.push_back({"fmt declares more than the file holds",
                 riff({{"fmt ", fmt16, true, 4000}, {"data", data}}), "truncated_chunk", ""});
    t.push_back({"streaming data size", riff({{"fmt ", fmt16}, {"data", data, true, 0xFFFFFFFFu}}),
                 "streaming_size", "RIFF chunk length was never finalized"});
    {
        std::string cut = riff({{"fmt ", fmt16}, {"data", data}});
        cut += "LIS";
        cut[4] = static_cast<char>(cut.size() - 8); // the RIFF size covers the three bytes
        t.push_back(
            {"chunk header cut", cut, "truncated_chunk_header", "RIFF chunk header is truncated"});
    }
    t.push_back({"odd last chunk without pad",
                 riff({{"fmt ", fmt16}, {"data", data}, {"LIST", "abc", false}}),
                 "missing_chunk_pad", "Odd RIFF chunk is missing its pad byte"});
    t.push_back({"odd data without pad",
                 riff({{"fmt ", fmt_payload({1, 1, 8000, 8})}, {"data", "abc", false}}),
                 "missing_chunk_pad", ""});
    t.push_back({"two fmt chunks", riff({{"fmt ", fmt16}, {"fmt ", fmt16}, {"data", data}}),
                 "duplicate_fmt", "WAV contains more than one fmt chunk"});
    t.push_back({"short fmt", riff({{"fmt ", fmt16.substr(0, 14)}, {"data", data}}), "bad_fmt",
                 "WAV fmt chunk is shorter than 16 bytes"});
    t.push_back({"a-law", riff({{"fmt ", fmt_payload({6, 1, 8000, 8})}, {"data", data}}),
                 "unsupported_codec", "WAV codec tag 6 is not supported"});
    t.push_back({"extensible too short",
                 riff({{"fmt ", extensible_payload({1, 2, 44100, 16}, 16, 3, 1).substr(0, 39)},
                       {"data", data}}),
                 "bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE fmt chunk is too short"});
    t.push_back(
        {"extension size 21",
         riff({{"fmt ", extensible_payload({1, 2, 44100, 16}, 16, 3, 1, 21)}, {"data", data}}),
         "bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE extension length is invalid"});
    t.push_back(
        {"extension beyond payload",
         riff({{"fmt ", extensible_payload({1, 2, 44100, 16}, 16, 3, 1, 23)}, {"data", data}}),
         "bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE extension length is invalid"});
    t.push_back({"extensible mu-law",
                 riff({{"fmt ", extensible_payload({1, 2, 44100, 16}, 16, 3, 7)}, {"data", data}}),
                 "unsupported_codec", "WAVE_FORMAT_EXTENSIBLE subformat is not PCM or IEEE float"});
    {
        std::string p = extensible_payload({1, 2, 44100, 16}, 16, 3, 1);
        p[39] = 0x72;
        t.push_back({"extensible foreign guid", riff({{"fmt ", p}, {"data", data}}),
                     "unsupported_codec", ""});
    }
    t.push_back({"two data chunks", riff({{"fmt ", fmt16}, {"data", data}, {"data", data}}),
                 "duplicate_data", "WAV contains more than one data chunk"});
    t.push_back({"no data", riff({{"fmt ", fmt16}}), "missing_data", "WAV has no data chunk"});
    t.push_back(
        {"neither", riff({{"LIST", "ab"}}), "missing_fmt", "WAV has no supported fmt chunk"});
    t.push_back({"zero channels",
                 riff({{"fmt ", fmt_payload({1, 0, 44100, 16, 0, 0})}, {"data", data}}),
                 "bad_channels", "WAV channel count must be positive"});
    t.push_back({"zero rate", riff({{"fmt ", fmt_payload({1, 2, 0, 16, 0, 4})}, {"data", data}}),
                 "bad_sample_rate", "WAV sample rate must be positive"});
    t.push_back({"65535 channels of 16 bits",
                 riff({{"fmt ", fmt_payload({1, 65535, 44100, 16, 0, 65534})}, {"data", data}}),
                 "bad_block_align", "WAV block alignment 65534 does not match 131070"});
    t.push_back(
        {"absurd rate",
         riff({{"fmt ", fmt_payload({1, 2, 0xFFFFFFFFu, 16, 0xFFFFFFFCu, 4})}, {"data", data}}),
         "bad_byte_rate", "WAV byte rate 4294967292 does not match 17179869180"});
    t.push_back({"12-bit pcm",
                 riff({{"fmt ", fmt_payload({1, 1, 8000, 12, 16000, 1})}, {"data", data}}),
                 "bad_bit_depth", "pcm WAV bit depth 12 is not supported"});
    t.push_back({"16-bit float", riff({{"fmt ", fmt_payload({3, 1, 8000, 16})}, {"data", data}}),
                 "bad_bit_depth", "ieee-float WAV bit depth 16 is not supported"});
    t.push_back({"valid bits 0",
                 riff({{"fmt ", extensible_payload({1, 2, 44100, 16}, 0, 3, 1)}, {"data", data}}),
                 "bad_valid_bits", "WAV valid-bits value is outside its sample container"});
    t.push_back({"valid bits above the container",
                 riff({{"fmt ", extensible_payload({1, 2, 44100, 16}, 17, 3, 1)}, {"data", data}}),
                 "bad_valid_bits", ""});
    t.push_back({"block align 6 for 16-bit stereo",
                 riff({{"fmt ", fmt_payload({1, 2, 44100, 16, 264600, 6})}, {"data", data}}),
                 "bad_block_align", "WAV block alignment 6 does not match 4"});
    t.push_back({"byte rate off by one",
                 riff({{"fmt ", fmt_payload({1, 2, 44100, 16, 176401})}, {"data", data}}),
                 "bad_byte_rate", "WAV byte rate 176401 does not match 176400"});
    t.push_back({"empty data", riff({{"fmt ", fmt16}, {"data", ""}}), "empty_data",
                 "WAV data chunk is empty"});
    t.push_back({"half a frame", riff({{"fmt ", fmt16}, {"data", std::string(6, '\0')}}),
                 "unaligned_data", "WAV data length is not an exact number of sample frames"});
    return t;
}

TEST(WavReader, DamagedHeadersAreRefusedWithTheirCode) {
    quarn_test::TempDir dir;
    for (const auto& r : refusals()) {
        SCOPED_TRACE(r.name);
        auto facts = parse_wav(r.bytes);
        ASSERT_FALSE(facts);
        EXPECT_EQ(facts.error().code, r.code);
        if (!r.message.empty()) {
            EXPECT_EQ(facts.error().display(), r.message);
        }
        EXPECT_FALSE(try_parse_wav(r.bytes));
        // The walk over a file on disk reaches the same verdict.
        const auto path = dir / "damaged.wav";
        quarn_test::write_file(path, r.bytes);
        quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto on_disk = parse_wav_fd(fd.get());
        ASSERT_FALSE(on_disk);
        EXPECT_EQ(on_disk.error(), facts.error());
    }
}

TEST(WavReader, DeclaredContainerLooksAtTwelveBytesOnly) {
    const auto file = stereo16(4);
    auto declared = declared_container_bytes(bytes_of(file.substr(0, 12)));
    ASSERT_TRUE(declared);
    EXPECT_EQ(*declared, file.size());
    EXPECT_EQ(declared_container_bytes(bytes_of(file.substr(0, 11))).error().code,
              "header_too_short");
}

TEST(WavReader, PrefixDropsWhatFollowsTheContainer) {
    const auto file = stereo16(4);
    const std::string longer = file + "Z";
    EXPECT_EQ(parse_wav(longer).error().code, "trailing_bytes");
    auto prefix = normalize_wav_prefix(bytes_of(longer));
    ASSERT_TRUE(prefix) << prefix.error().message;
    EXPECT_EQ(prefix->container.size(), longer.size() - 1);
    EXPECT_EQ(prefix->container.data(), bytes_of(longer).data()); // a view, not a copy
    EXPECT_EQ(prefix->facts.frames, 4u);
    // Shorter than declared stays refused, with the same message as the strict read.
    auto cut = normalize_wav_prefix(bytes_of(file.substr(0, file.size() - 1)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, "truncated_container");
    EXPECT_EQ(cut.error().message, parse_wav(file.substr(0, file.size() - 1)).error().message);
}

// Seeded byte edits in the header region: every outcome is a known refusal or facts whose
// sample data lies inside the input, and the on-disk walk agrees.
TEST(WavReader, MutatedHeadersNeverReachOutsideTheInput) {
    const std::vector<std::string> seeds = {
        stereo16(8),
        riff({{"LIST", "abc"},
              {"fmt ", extensible_payload({1, 2, 48000, 24}, 24, 3, 1)},
              {"data", std::string(6 * 5, '\0')}}),
        riff({{"fmt ", fmt_payload({3, 1, 8000, 32})},
              {"JUNK", "x"},
              {"data", std::string(12, '\0')}}),
    };
    quarn_test::TempDir dir;
    const auto path = dir / "m.wav";
    std::mt19937_64 rng(20240611);
    int accepted = 0;
    for (int round = 0; round < 1200; ++round) {
        std::string bytes = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % std::min<std::size_t>(bytes.size(), 80);
            switch (rng() % 3) {
            case 0:
                bytes[at] = static_cast<char>(rng() & 0xFF);
                break;
            case 1:
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
                break;
            default:
                bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), rng() % 5));
                break;
            }
        }
        auto facts = parse_wav(bytes);
        if (facts) {
            ++accepted;
            EXPECT_LE(facts->data_offset + facts->data_bytes, bytes.size());
            EXPECT_EQ(facts->container_bytes, bytes.size());
            EXPECT_GE(facts->frames, 1u);
            EXPECT_EQ(facts->frames * facts->block_align_bytes, facts->data_bytes);
            EXPECT_GT(facts->duration_sec, 0.0);
        } else {
            EXPECT_FALSE(facts.error().code.empty());
            EXPECT_FALSE(facts.error().message.empty());
        }
        quarn_test::write_file(path, bytes);
        quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto on_disk = parse_wav_fd(fd.get());
        ASSERT_EQ(on_disk.has_value(), facts.has_value()) << round;
        if (facts) {
            EXPECT_EQ(*on_disk, *facts);
        } else {
            EXPECT_EQ(on_disk.error(), facts.error());
        }
    }
    EXPECT_GT(accepted, 0); // some edits land in samples or unknown chunks
}

TEST(WavReader, OnDiskWalkReadsOnlyHeadersOfALargeFile) {
    quarn_test::TempDir dir;
    const auto path = dir / "big.wav";
    // 4 MiB of samples behind many small chunks, so the walk crosses its read window.
    std::vector<Chunk> chunks;
    for (int i = 0; i < 20000; ++i)
        chunks.push_back({"JUNK", "xyz"});
    chunks.push_back({"fmt ", fmt_payload({1, 2, 48000, 16})});
    chunks.push_back({"data", std::string(4 << 20, '\0')});
    const auto file = riff(chunks);
    quarn_test::write_file(path, file);
    quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto on_disk = parse_wav_fd(fd.get());
    ASSERT_TRUE(on_disk) << on_disk.error().message;
    EXPECT_EQ(*on_disk, *parse_wav(file));
    EXPECT_EQ(on_disk->frames, (4u << 20) / 4);
}

TEST(WavReader, FactsReadBackFromTheirJson) {
    auto facts = parse_wav(riff({{"fmt ", extensible_payload({1, 2, 48000, 24}, 24, 3, 1)},
                                 {"data", std::string(6 * 4, '\0')}}));
    ASSERT_TRUE(facts);
    auto back = quarn_json::from_text<WavFacts>(quarn_json::to_text(*facts));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *facts);
}

} // namespace

} // namespace wav_test
