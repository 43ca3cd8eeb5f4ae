#include "quarn_analysis/decode.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/flac.hpp"
#include "quarn_test/support.hpp"
#include "signals.hpp"
#include "sound_files.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace decode_test {

namespace {

using namespace quarn_analysis;
using test::have;
using test::write_audio;

TEST(Decode, ContainersAndCodecs) {
    quarn_test::TempDir dir;
    const auto left = test::sine(440.0, 0.5, 44100.0, 0.5);
    const auto right = test::sine(660.0, 0.5, 44100.0, 0.25);
    struct Case {
        const char* name;
        int format;
        float tolerance;
    };
    const Case cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-4f},
        {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0.01f},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1e-6f},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1e-7f},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 0.0f},
        {"extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 1e-4f},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0f},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 0.02f},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 0.02f},
        {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1e-4f},
    };
    for (const auto& c : cases) {
        const auto p = dir / c.name;
        write_audio(p, {left, right}, 44100, c.format);
        const auto a = decode::decode_file(p);
        ASSERT_TRUE(a) << c.name << ": " << a.error().display();
        EXPECT_EQ(a->sample_rate, 44100u) << c.name;
        ASSERT_EQ(a->channels.size(), 2u) << c.name;
        ASSERT_EQ(a->channels[0].size(), left.size()) << c.name;
        for (std::size_t i = 0; i < left.size(); i += 97) {
            EXPECT_NEAR(a->channels[0][i], left[i], c.tolerance) << c.name << " " << i;
            EXPECT_NEAR(a->channels[1][i], right[i], c.tolerance) << c.name << " " << i;
        }
    }
    const auto ogg = dir / "tone.ogg";
    write_audio(ogg, {left, right}, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const auto v = decode::decode_file(ogg);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->channels.size(), 2u);
    EXPECT_NEAR(static_cast<double>(v->channels[0].size()), left.size(), 2048);
}

// A WAV is read from its file a block of frames at a time; the samples, and every refusal, are
// those of decoding the whole file's bytes at once.
TEST(Decode, WavFromTheFileMatchesItsBytes) {
    quarn_test::TempDir dir;
    // Three channels (frames of odd widths) and more frames than several read blocks hold, the
    // last block a partial one.
    const std::size_t frames = 150001;
    const auto a = test::white_noise(static_cast<double>(frames) / 44100.0, 44100.0, 0.7f, 5);
    const auto b = test::sine(330.0, static_cast<double>(frames) / 44100.0, 44100.0, 0.6);
    const auto c = test::sine(5000.0, static_cast<double>(frames) / 44100.0, 44100.0, 0.3);
    ASSERT_EQ(a.size(), frames);
    const std::pair<const char*, int> formats[] = {
        {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},
    };
    for (const auto& [name, format] : formats) {
        const auto p = dir / name;
        write_audio(p, {a, b, c}, 44100, format);
        const auto from_file = decode::decode_file(p);
        const auto from_bytes = decode::decode_stream(quarn_test::read_file(p), "wav");
        ASSERT_TRUE(from_file) << name << ": " << from_file.error().display();
        ASSERT_TRUE(from_bytes) << name << ": " << from_bytes.error().display();
        EXPECT_EQ(from_file->sample_rate, 44100u) << name;
        ASSERT_EQ(from_file->channels.size(), 3u) << name;
        EXPECT_EQ(from_file->channels[0].size(), frames) << name;
        EXPECT_EQ(from_file->channels, from_bytes->channels) << name;
    }

    // Cut short inside the samples, with a chunk after them, and with the size field of a
    // container that claims more than the file holds: the same outcome either way.
    const std::string whole = quarn_test::read_file(dir / "pcm16.wav");
    std::string with_tail = whole + std::string("LIST\x04\0\0\0abcd", 12);
    const std::uint32_t riff = static_cast<std::uint32_t>(with_tail.size() - 8);
    for (int i = 0; i < 4; ++i)
        with_tail[4 + static_cast<std::size_t>(i)] = static_cast<char>((riff >> (8 * i)) & 0xFF);
    const std::pair<const char*, std::string> odd[] = {
        {"cut.wav", whole.substr(0, whole.size() / 2)},
        {"tail.wav", with_tail},
        {"header.wav", whole.substr(0, 44)},
    };
    for (const auto& [name, bytes] : odd) {
        quarn_test::write_file(dir / name, bytes);
        const auto from_file = decode::decode_file(dir / name);
        const auto from_bytes = decode::decode_stream(bytes, "wav");
        ASSERT_EQ(from_file.has_value(), from_bytes.has_value()) << name;
        if (from_file)
            EXPECT_EQ(from_file->channels, from_bytes->channels) << name;
        else
            EXPECT_EQ(from_file.error().display(), from_bytes.error().display()) << name;
    }
    const auto tail = decode::decode_file(dir / "tail.wav");
    ASSERT_TRUE(tail) << tail.error().display();
    EXPECT_EQ(tail->channels[0].size(), frames);
}

TEST(Decode, Mp3ThroughMpg123) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    quarn_test::TempDir dir;
    write_audio(dir / "in.wav", {test::sine(440.0, 1.0, 48000.0, 0.5)}, 48000,
                SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + (dir / "in.wav").string() +
                            "' -c:a libmp3lame -b:a 128k '" + (dir / "out.mp3").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto a = decode::decode_file(dir / "out.mp3");
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->sample_rate, 48000u);
    EXPECT_EQ(a->channels.size(), 1u);
    EXPECT_NEAR(static_cast<double>(a->channels[0].size()), 48000.0, 3000.0);
    float top = 0;
    for (float s : a->channels[0])
        top = std::max(top, std::abs(s));
    EXPECT_NEAR(top, 0.5f, 0.05f);
}

TEST(Decode, Refusals) {
    quarn_test::TempDir dir;
    const auto missing = decode::decode_file(dir / "nope.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AnalysisError::Kind::Io);
    EXPECT_EQ(missing.error().display().rfind("io: ", 0), 0u);

    write_audio(dir / "empty.wav", {std::vector<float>{}}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto empty = decode::decode_file(dir / "empty.wav");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "decode: the file decodes to no audio");

    quarn_test::write_file(dir / "junk.wav", "this is not audio at all");
    const auto junk = decode::decode_file(dir / "junk.wav");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), AnalysisError::Kind::Decode);

    write_audio(dir / "adpcm.wav", {test::sine(440.0, 0.2, 44100.0)}, 44100,
                SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM);
    const auto adpcm = decode::decode_file(dir / "adpcm.wav");
    ASSERT_FALSE(adpcm);
    EXPECT_EQ(adpcm.error().kind(), AnalysisError::Kind::Unsupported);
    EXPECT_EQ(adpcm.error().display().rfind("unsupported audio: ", 0), 0u);
}

// A WAV read a block at a time hands over exactly the samples of the whole decode, the last
// block shorter; a shape the caller declines and a file that is no WAV hand over nothing.
TEST(Decode, WavInBlocksIsTheWholeDecode) {
    quarn_test::TempDir dir;
    const auto a = test::white_noise(1.3, 44100.0, 0.6f, 8);
    const auto b = test::sine(330.0, 1.3, 44100.0, 0.5);
    write_audio(dir / "a.wav", {a, b}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    write_audio(dir / "a.flac", {a, b}, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto whole = decode::decode_file(dir / "a.wav");
    ASSERT_TRUE(whole);
    auto open = [&](const char* name) {
        return quarn_storage::UniqueFd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    };
    std::vector<std::vector<float>> got(2);
    std::vector<std::size_t> lengths;
    decode::StreamShape shape;
    const auto fd = open("a.wav");
    ASSERT_TRUE(decode::read_wav_blocks(
        fd.get(), {}, 20000,
        [&](const decode::StreamShape& s) {
            shape = s;
            return true;
        },
        [&](std::span<const std::span<const float>> ch) {
            ASSERT_EQ(ch.size(), 2u);
            lengths.push_back(ch[0].size());
            for (std::size_t j = 0; j < 2; ++j)
                got[j].insert(got[j].end(), ch[j].begin(), ch[j].end());
        }));
    EXPECT_EQ(shape.sample_rate, 44100u);
    EXPECT_EQ(shape.channels, 2u);
    EXPECT_EQ(shape.frames, a.size());
    EXPECT_EQ(lengths, (std::vector<std::size_t>{20000, 20000, a.size() - 40000}));
    EXPECT_EQ(got, whole->channels);
    int blocks = 0;
    const auto count = [&](std::span<const std::span<const float>>) { ++blocks; };
    const auto fd2 = open("a.wav");
    EXPECT_FALSE(decode::read_wav_blocks(
        fd2.get(), {}, 20000, [](const decode::StreamShape&) { return false; }, count));
    const auto fd3 = open("a.flac");
    EXPECT_FALSE(decode::read_wav_blocks(
        fd3.get(), {}, 20000, [](const decode::StreamShape&) { return true; }, count));
    EXPECT_EQ(blocks, 0);
}

// A long FLAC is decoded in pieces side by side, and gives exactly what the decode from the
// start gives: whole, damaged in any piece, cut short, or stating more frames than it holds.
TEST(Decode, ALongFlacDecodesInPiecesAsFromTheStart) {
    quarn_test::TempDir dir;
    const double seconds = 45;
    const auto a = test::white_noise(seconds, 44100.0, 0.4f, 3);
    const auto b = test::sine(220.0, seconds, 44100.0, 0.5);
    write_audio(dir / "long.flac", {a, b}, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_audio(dir / "long.wav", {a, b}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string original = quarn_test::read_file(dir / "long.flac");
    auto outcome = [](std::string bytes) {
        auto r = decode::decode_stream(std::move(bytes), "flac");
        if (!r) return "error: " + r.error().display();
        std::string out;
        for (const auto& channel : r->channels)
            out.append(reinterpret_cast<const char*>(channel.data()), channel.size() * 4);
        return out;
    };
    // Whole: the samples the WAV of the same audio gives.
    const auto wav = decode::decode_file(dir / "long.wav");
    ASSERT_TRUE(wav);
    const auto whole = decode::decode_stream(original, "flac");
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(whole->channels == wav->channels);
    struct Case {
        const char* name;
        double at; // where in the file, as a share of its size
        enum { Flip, Cut, Overstate } how;
    } cases[] = {{"flipped in the first piece", 0.1, Case::Flip},
                 {"flipped in the third", 0.6, Case::Flip},
                 {"flipped in the last", 0.9, Case::Flip},
                 {"cut short in the last", 0.97, Case::Cut},
                 {"stating more frames than it holds", 0, Case::Overstate}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = original;
        const auto at = static_cast<std::size_t>(c.at * static_cast<double>(damaged.size()));
        if (c.how == Case::Flip)
            for (std::size_t i = 0; i < 8; ++i)
                damaged[at + i * 97] ^= 0x5A;
        if (c.how == Case::Cut) damaged.resize(at);
        if (c.how == Case::Overstate) quarn_test::flac::announce_frames(damaged, a.size() + 44100);
        std::string unstated = damaged;
        quarn_test::flac::announce_frames(unstated, 0);
        const std::string pieces = outcome(damaged);
        const std::string from_start = outcome(unstated);
        EXPECT_EQ(pieces.size(), from_start.size());
        EXPECT_TRUE(pieces == from_start)
            << pieces.substr(0, std::min<std::size_t>(80, pieces.size()));
    }
}

TEST(Decode, SizeAndLengthAreCapped) {
    quarn_test::TempDir dir;
    const auto tone = test::sine(440.0, 1.0, 44100.0);
    write_audio(dir / "a.wav", {tone, tone}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(dir / "a.flac", {tone, tone}, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    decode::Limits small;
    small.max_file_bytes = 1000;
    const auto big = decode::decode_file(dir / "a.wav", small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(),
              "unsupported audio: the file is larger than the analysis takes");
    decode::Limits short_one;
    short_one.max_samples = 44100; // half of the two channels' samples
    for (const char* name : {"a.wav", "a.flac"}) {
        const auto r = decode::decode_file(dir / name, short_one);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(),
                  "unsupported audio: the decoded audio is longer than the analysis takes");
        EXPECT_TRUE(decode::decode_file(dir / name));
    }
}

} // namespace

} // namespace decode_test
