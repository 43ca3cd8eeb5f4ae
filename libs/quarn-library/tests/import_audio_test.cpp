// Preparing a user's audio file for the library: sniffing, the WAV header walk, decoding of real
// FLAC, MP3 and Ogg Vorbis files made by the command-line tools (compared with their own
// decoders), the size and length limits, and damaged files.
#include "import_audio_support.hpp"
#include "support.hpp"

#include "quarn_library/import_audio/decode.hpp"
#include "quarn_library/import_audio/prepare.hpp"
#include "quarn_library/import_audio/probe.hpp"

#include "quarn_media/wav.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <random>
#include <sstream>

namespace quarn_library::testing::import_audio_test {
namespace {

namespace ia = import_audio;
using ia::ImportError;
using ia::SourceFormat;
using quarn_test::TempDir;
using namespace std::string_literals;
namespace wav = quarn_test::wav;
using wav::Chunk;
using wav::fmt_payload;
using wav::le16;
using wav::le32;
using wav::riff;

import::WavReader strict_reader(){
    return [](std::span<const std::byte> b){return quarn_media::wav::try_parse_wav(b);
}; // namespace
} // namespace quarn_library::testing::import_audio_test

std::shared_ptr<const ia::Bytes> load(const fs::path& path) {
    const std::string text = read_file(path);
    auto bytes = std::make_shared<ia::Bytes>(text.size());
    std::memcpy(bytes->data(), text.data(), text.size());
    return bytes;
}

std::shared_ptr<const ia::Bytes> bytes_from(std::string_view text) {
    auto bytes = std::make_shared<ia::Bytes>(text.size());
    std::memcpy(bytes->data(), text.data(), text.size());
    return bytes;
}

// A PCM WAV of silent frames.
std::string pcm_wav(std::uint16_t channels, std::uint32_t rate, std::uint32_t frames) {
    return wav::file({wav::kPcm, channels, rate, 16},
                     std::string(std::size_t(frames) * channels * 2, '\0'));
}

// The data chunk's bytes and the facts of a WAV the strict reader accepts.
struct Pcm {
    quarn_contract::media::WavFacts facts;
    std::string data;
};
Pcm pcm_of(std::span<const std::byte> wav) {
    auto facts = quarn_media::wav::parse_wav(wav);
    EXPECT_TRUE(facts) << (facts ? "" : facts.error().message);
    if (!facts) return {};
    return {*facts, std::string(reinterpret_cast<const char*>(wav.data()) + facts->data_offset,
                                facts->data_bytes)};
}
Pcm pcm_of(const fs::path& path) {
    return pcm_of(*load(path));
}

TEST(ImportSniff, RecognisesFormatsFromTheirFirstBytes) {
    struct Case {
        std::string bytes;
        std::optional<SourceFormat> format;
    } cases[] = {
        {"RIFF\0\0\0\0WAVE"s, SourceFormat::Wav},
        {"RIFF\0\0\0\0AVI "s, std::nullopt},
        {"RIFF\0\0\0\0WAV"s, std::nullopt}, // 11 bytes
        {"OggS", SourceFormat::Ogg},
        {"fLaC", SourceFormat::Flac},
        {"ID3", SourceFormat::Mp3},
        {"\xFF\xFB", SourceFormat::Mp3},
        {"\xFF\xF3", SourceFormat::Mp3}, // MPEG-2 Layer III
        {"\xFF\xFA", SourceFormat::Mp3}, // with CRC
        {"\xFF\xFD", std::nullopt},      // Layer II
        {"\xFF\xF1", std::nullopt},      // ADTS
        {"\xFF", std::nullopt},
        {"", std::nullopt},
        {"Ogg", std::nullopt},
        {"fLa", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        auto r = ia::sniff(std::as_bytes(std::span(c.bytes)));
        if (c.format) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.format);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "unsupported audio: not WAV, FLAC, MP3 or Ogg");
            EXPECT_EQ(r.error().code(), "import_unsupported");
        }
    }
    EXPECT_EQ(ia::format_text(SourceFormat::Wav), "wav");
    EXPECT_EQ(ia::format_text(SourceFormat::Flac), "flac");
    EXPECT_EQ(ia::format_text(SourceFormat::Mp3), "mp3");
    EXPECT_EQ(ia::format_text(SourceFormat::Ogg), "ogg");
}

TEST(ImportWavHeader, WalksChunksAndChecksTheFormat) {
    const Chunk fmt_ok{"fmt ", fmt_payload({1, 2, 44100, 16})};
    const Chunk data{"data", std::string(8, '\0')};
    struct Case {
        std::string name;
        std::string bytes;
        std::string error; // empty: accepted
    } cases[] = {
        {"plain", riff({fmt_ok, data}), ""},
        {"list before format, odd size padded", riff({Chunk{"LIST", "abc"}, fmt_ok, data}), ""},
        {"float", riff({Chunk{"fmt ", fmt_payload({3, 1, 48000, 32})}, data}), ""},
        {"extensible", riff({Chunk{"fmt ", fmt_payload({0xFFFE, 8, 384000, 24})}, data}), ""},
        {"short", riff({}, 8) + "fmt ", "corrupt audio: WAV file has no audio data"},
        {"no data", riff({fmt_ok}), "corrupt audio: WAV file has no audio data"},
        {"data first", riff({data, fmt_ok}), "corrupt audio: WAV data comes before its format"},
        {"data past the end", riff({fmt_ok, Chunk{"data", "abcd", true, 4000}}),
         "corrupt audio: a WAV chunk runs past the end of the file"},
        {"chunk at 2^32-1", riff({Chunk{"junk", "", true, 0xFFFFFFFFu}}),
         "corrupt audio: a WAV chunk runs past the end of the file"},
        {"format too short", riff({Chunk{"fmt ", std::string(14, '\x01')}, data}),
         "corrupt audio: WAV format chunk is too short"},
        {"no channels", riff({Chunk{"fmt ", fmt_payload({1, 0, 44100, 16})}, data}),
         "corrupt audio: WAV declares 0 channels"},
        {"nine channels", riff({Chunk{"fmt ", fmt_payload({1, 9, 44100, 16})}, data}),
         "corrupt audio: WAV declares 9 channels"},
        {"7999 Hz", riff({Chunk{"fmt ", fmt_payload({1, 1, 7999, 16})}, data}),
         "corrupt audio: WAV declares 7999 Hz"},
        {"384001 Hz", riff({Chunk{"fmt ", fmt_payload({1, 1, 384001, 16})}, data}),
         "corrupt audio: WAV declares 384001 Hz"},
        {"MPEG tag", riff({Chunk{"fmt ", fmt_payload({0x55, 2, 44100, 16})}, data}),
         "unsupported audio: WAV format tag 0x0055"},
        {"zero bits", riff({Chunk{"fmt ", fmt_payload({1, 2, 44100, 0})}, data}),
         "corrupt audio: WAV declares 0 bits per sample"},
        {"65 bits", riff({Chunk{"fmt ", fmt_payload({1, 2, 44100, 65})}, data}),
         "corrupt audio: WAV declares 65 bits per sample"},
        {"a later bad format", riff({fmt_ok, Chunk{"fmt ", fmt_payload({1, 1, 100, 16})}, data}),
         "corrupt audio: WAV declares 100 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ia::probe::check_wav_header(std::as_bytes(std::span(c.bytes)));
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().display();
        else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(ImportError, TextsCodesAndSentences) {
    struct Case {
        ImportError error;
        std::string display;
        std::string code;
        std::string sentence;
    } cases[] = {
        {ia::error::RightsRequired{}, "rights acknowledgement is required",
         "import_rights_required", "Turn on \"I made this or have the rights\" before importing."},
        {ia::error::TooLarge{524288001}, "file is 524288001 bytes, over the 524288000 byte limit",
         "import_too_large", "This file is larger than 500 MB."},
        {ia::error::TooLong{1200.04}, "audio runs 1200.0 s, over the 20 minute limit",
         "import_too_long", "This audio is longer than 20 minutes."},
        {ImportError::unsupported("x"), "unsupported audio: x", "import_unsupported",
         "Quarn can import WAV, FLAC, MP3 or OGG Vorbis audio."},
        {ImportError::corrupt("y"), "corrupt audio: y", "import_corrupt",
         "This file is damaged or is not valid audio."},
        {ia::error::Unreadable{error::IoError::of(std::errc::io_error, "not a regular file")},
         "source is unreadable: not a regular file", "import_unreadable",
         "The file could not be read."},
        {ia::error::Refused{error::LibraryError::msg("disk full")},
         "library refused the import: disk full", "import_failed",
         "The take could not be saved to the Library."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.user_message(), c.sentence);
    }
}

TEST(ImportPrepare, SizeLimitIsCheckedBeforeAnythingElse) {
    auto big = std::make_shared<ia::Bytes>();
    big->reserve(ia::error::kMaxSourceBytes + 1);
    big->resize(ia::error::kMaxSourceBytes);
    auto at_limit = ia::prepare(big, strict_reader());
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().display(), "unsupported audio: not WAV, FLAC, MP3 or Ogg");
    big->push_back(std::byte{0});
    auto over = ia::prepare(big, strict_reader());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "file is 524288001 bytes, over the 524288000 byte limit");
}

TEST(ImportPrepare, StrictWavIsKeptAsItIs) {
    TempDir dir;
    QUARN_NEED_TOOLS("sox");
    const auto path =
        audio::tone(dir.path(), "a.wav", "0.5", {"-r", "44100", "-c", "2", "-b", "16"});
    auto source = load(path);
    auto prepared = ia::prepare(source, strict_reader());
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->format, SourceFormat::Wav);
    EXPECT_FALSE(prepared->decoded);
    EXPECT_EQ(prepared->source.get(), source.get()); // shared, not copied
    EXPECT_EQ(prepared->facts.frames, 22050u);
    EXPECT_EQ(prepared->source_sha256, quarn_storage::hash::sha256_hex(std::span(*source)));
    EXPECT_EQ(prepared->source_sha256.size(), 64u);
}

TEST(ImportPrepare, WavTheStrictReaderRefusesIsRewritten) {
    TempDir dir;
    QUARN_NEED_TOOLS("sox");
    const auto path =
        audio::tone(dir.path(), "a.wav", "0.25", {"-r", "48000", "-c", "1", "-b", "16"});
    auto original = load(path);
    // Trailing bytes after the RIFF container: the header walk passes, the strict reader does not.
    auto source = std::make_shared<ia::Bytes>(*original);
    for (int i = 0; i < 3; ++i)
        source->push_back(std::byte{0x55});
    ASSERT_FALSE(quarn_media::wav::try_parse_wav(*source));
    auto prepared = ia::prepare(source, strict_reader());
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->format, SourceFormat::Wav);
    ASSERT_TRUE(prepared->decoded);
    EXPECT_EQ(pcm_of(*prepared->decoded).data, pcm_of(*original).data);
    EXPECT_EQ(prepared->facts.bits_per_sample, 16u);
}

// The digest is taken while the decoder reads the source: it is the digest of every byte of the
// file, the tags and padding the decoder skips or never reaches included.
TEST(ImportPrepare, TheDigestTakenWhileDecodingIsTheFilesOwn) {
    QUARN_NEED_TOOLS("sox", "flac", "lame");
    TempDir dir;
    const auto wav =
        audio::tone(dir.path(), "src.wav", "1.2", {"-r", "44100", "-c", "2", "-b", "16"});
    const auto flac = dir.path() / "tagged.flac";
    const auto mp3 = dir.path() / "tagged.mp3";
    const auto ogg = dir.path() / "a.ogg";
    ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "--padding=70000", "-T", "TITLE=Take", "-o",
                                 flac.string(), wav.string()}));
    // An ID3v2 tag before the audio and an ID3v1 tag after it.
    ASSERT_TRUE(audio::run_tool({"lame", "--quiet", "--add-id3v2", "--tt", "Take", "--ta",
                                 "Someone", wav.string(), mp3.string()}));
    ASSERT_TRUE(audio::run_tool({"sox", wav.string(), ogg.string()}));
    // A WAV the strict reader refuses, so decoded: bytes after its RIFF container.
    const auto refused = dir.path() / "trailing.wav";
    write_file(refused, read_file(wav) + std::string(5000, 'x'));
    for (const fs::path& file : {flac, mp3, ogg, refused}) {
        SCOPED_TRACE(file.filename().string());
        auto source = load(file);
        auto prepared = ia::prepare(source, strict_reader());
        ASSERT_TRUE(prepared) << prepared.error().display();
        ASSERT_TRUE(prepared->decoded);
        EXPECT_EQ(prepared->source_sha256, quarn_storage::hash::sha256_hex(read_file(file)));
    }
}

// Reads in any order, overlapping, repeated, past the end or never reaching it: the digest is
// always that of all the bytes.
TEST(ImportPrepare, ASourceDigestCoversEveryByteWhateverTheReads) {
    std::string text(100000, '\0');
    std::mt19937 rng(9);
    for (char& c : text)
        c = static_cast<char>(rng());
    const auto bytes = bytes_from(text);
    const std::string want = quarn_storage::hash::sha256_hex(text);
    using Reads = std::vector<std::pair<std::size_t, std::size_t>>;
    const Reads cases[] = {
        {},
        {{0, 100000}},
        {{0, 12}, {0, 4096}, {4096, 70000}, {70000, 100000}},
        {{99000, 100000}, {0, 10}, {10, 50000}},          // a look at the end first
        {{0, 10}, {5, 20}, {500, 600}, {20, 30}, {0, 5}}, // a jump ahead, then on in order
        {{0, 300000}},                                    // asked for more than there is
        {{100000, 100000}, {50, 40}},                     // empty reads
    };
    for (const Reads& reads : cases) {
        ia::decode::SourceDigest digest(*bytes);
        for (const auto& [from, to] : reads)
            digest.read(from, to);
        EXPECT_EQ(digest.finish(), want) << reads.size() << " reads";
    }
}

TEST(ImportPrepare, BrokenWavHeaderIsNeverDecoded) {
    std::string wav = pcm_wav(1, 8000, 100);
    // "data" declares 4000 bytes more than there are
    const auto at = wav.find("data") + 4;
    const std::string size = le32(200 + 4000);
    wav.replace(at, 4, size);
    auto r = ia::prepare(bytes_from(wav), strict_reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "corrupt audio: a WAV chunk runs past the end of the file");
    const std::string mp3ish =
        riff({Chunk{"fmt ", fmt_payload({0x55, 2, 44100, 16})}, Chunk{"data", "xx"}});
    auto u = ia::prepare(bytes_from(mp3ish), strict_reader());
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().display(), "unsupported audio: WAV format tag 0x0055");
}

TEST(ImportPrepare, TwentyMinutesIsTheLongestWav) {
    const std::uint32_t limit = 1200u * 8000u;
    auto exact = ia::prepare(bytes_from(pcm_wav(1, 8000, limit)), strict_reader());
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_FALSE(exact->decoded);
    auto over = ia::prepare(bytes_from(pcm_wav(1, 8000, limit + 1)), strict_reader());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "audio runs 1200.0 s, over the 20 minute limit");
    EXPECT_EQ(over.error().code(), "import_too_long");
}

// FLAC is lossless: the decoded samples are exactly what the reference decoder gives.
TEST(ImportDecode, FlacMatchesTheReferenceDecoderBitForBit) {
    QUARN_NEED_TOOLS("sox", "flac");
    TempDir dir;
    struct Case {
        std::string bits;
        std::string channels;
        std::uint32_t want_bits;
    } cases[] = {
        {"16", "2", 16}, {"24", "2", 24}, {"16", "1", 16}, {"24", "6", 24}, {"8", "1", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits + " bits, " + c.channels + " channels");
        const std::string stem = "t" + c.bits + "_" + c.channels;
        const auto wav = audio::tone(dir.path(), stem + ".wav", "0.7",
                                     {"-r", "44100", "-c", c.channels, "-b", c.bits});
        const auto flac = dir.path() / (stem + ".flac");
        const auto ref = dir.path() / (stem + ".ref.wav");
        ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()}));
        ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-d", "-o", ref.string(), flac.string()}));
        auto prepared = ia::prepare(load(flac), strict_reader());
        ASSERT_TRUE(prepared) << prepared.error().display();
        EXPECT_EQ(prepared->format, SourceFormat::Flac);
        ASSERT_TRUE(prepared->decoded);
        const Pcm ours = pcm_of(*prepared->decoded);
        const Pcm theirs = pcm_of(ref);
        EXPECT_EQ(ours.facts.bits_per_sample, c.want_bits);
        EXPECT_EQ(ours.facts.channels, theirs.facts.channels);
        EXPECT_EQ(ours.facts.sample_rate_hz, 44100u);
        EXPECT_EQ(ours.facts.frames, theirs.facts.frames);
        if (c.want_bits == theirs.facts.bits_per_sample)
            EXPECT_TRUE(ours.data == theirs.data) << "decoded samples differ";
        else // 8-bit FLAC is widened to 16 bits: the same values in the top byte
            for (std::size_t i = 0; i < theirs.data.size(); ++i)
                ASSERT_EQ(static_cast<std::uint8_t>(ours.data[2 * i + 1]),
                          static_cast<std::uint8_t>(theirs.data[i] ^ 0x80))
                    << i;
    }
}

// The output WAV's header is the fixed 44-byte form, integer PCM even for many channels.
TEST(ImportDecode, WriterHeaderIsThePlainFortyFourByteForm) {
    TempDir dir;
    const fs::path file = dir.path() / "out.wav";
    quarn_storage::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ia::decode::Writer w(fd.get(), 6, 48000, 24);
    std::vector<std::int32_t> frames(6 * 3);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::int32_t>(i << 24) - 0x7F000000;
    ASSERT_TRUE(w.append(frames));
    EXPECT_EQ(w.frames(), 3u);
    auto out = std::move(w).finish();
    ASSERT_TRUE(out);
    const std::string b = read_file(file);
    EXPECT_EQ(*out, b.size());
    ASSERT_EQ(b.size(), 44u + 6 * 3 * 3);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(4, 4), le32(b.size() - 8));
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(b.substr(16, 4), le32(16));
    EXPECT_EQ(b.substr(20, 2), le16(1));
    EXPECT_EQ(b.substr(22, 2), le16(6));
    EXPECT_EQ(b.substr(24, 4), le32(48000));
    EXPECT_EQ(b.substr(28, 4), le32(18 * 48000));
    EXPECT_EQ(b.substr(32, 2), le16(18));
    EXPECT_EQ(b.substr(34, 2), le16(24));
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(b.substr(40, 4), le32(54));
    // The top 24 bits of the first sample (-0x7F000000), little-endian.
    EXPECT_EQ(static_cast<std::uint8_t>(b[44]), 0x00);
    EXPECT_EQ(static_cast<std::uint8_t>(b[45]), 0x00);
    EXPECT_EQ(static_cast<std::uint8_t>(b[46]), 0x81);
}

// Lossy sources decode to 16 bits; the samples follow the tools' own decoders up to the
// rounding of the last bit.
TEST(ImportDecode, Mp3AndOggFollowTheirReferenceDecoders) {
    QUARN_NEED_TOOLS("sox", "lame", "mpg123");
    TempDir dir;
    const auto wav =
        audio::tone(dir.path(), "src.wav", "1.5", {"-r", "44100", "-c", "2", "-b", "16"});
    const auto mp3 = dir.path() / "a.mp3";
    const auto mp3_ref = dir.path() / "a.mp3.wav";
    const auto ogg = dir.path() / "a.ogg";
    const auto ogg_ref = dir.path() / "a.ogg.wav";
    ASSERT_TRUE(audio::run_tool({"lame", "--quiet", "-b", "192", wav.string(), mp3.string()}));
    ASSERT_TRUE(audio::run_tool({"mpg123", "-q", "-w", mp3_ref.string(), mp3.string()}));
    ASSERT_TRUE(audio::run_tool({"sox", wav.string(), ogg.string()}));
    ASSERT_TRUE(audio::run_tool({"sox", ogg.string(), "-b", "16", ogg_ref.string()}));
    struct Case {
        fs::path file;
        fs::path ref;
        SourceFormat format;
    } cases[] = {{mp3, mp3_ref, SourceFormat::Mp3}, {ogg, ogg_ref, SourceFormat::Ogg}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto prepared = ia::prepare(load(c.file), strict_reader());
        ASSERT_TRUE(prepared) << prepared.error().display();
        EXPECT_EQ(prepared->format, c.format);
        ASSERT_TRUE(prepared->decoded);
        const Pcm ours = pcm_of(*prepared->decoded);
        const Pcm theirs = pcm_of(c.ref);
        EXPECT_EQ(ours.facts.bits_per_sample, 16u);
        EXPECT_EQ(ours.facts.channels, 2u);
        EXPECT_EQ(ours.facts.sample_rate_hz, 44100u);
        ASSERT_EQ(ours.facts.frames, theirs.facts.frames);
        int worst = 0;
        for (std::size_t i = 0; i + 1 < ours.data.size(); i += 2) {
            const auto a =
                static_cast<std::int16_t>(static_cast<std::uint8_t>(ours.data[i]) |
                                          static_cast<std::uint8_t>(ours.data[i + 1]) << 8);
            const auto b =
                static_cast<std::int16_t>(static_cast<std::uint8_t>(theirs.data[i]) |
                                          static_cast<std::uint8_t>(theirs.data[i + 1]) << 8);
            worst = std::max(worst, std::abs(a - b));
        }
        EXPECT_LE(worst, 2);
    }
}

TEST(ImportDecode, LongStreamsFailWhetherTheyStateTheirLengthOrNot) {
    QUARN_NEED_TOOLS("sox", "flac", "lame");
    TempDir dir;
    // 8 kHz mono: 1200 s is 9,600,000 frames.
    const auto exact = dir.path() / "exact.flac";
    const auto over = dir.path() / "over.flac";
    ASSERT_TRUE(audio::run_tool({"sox", "-r", "8000", "-n", "-c", "1", "-b", "16", exact.string(),
                                 "synth", "9600000s", "sine", "300", "vol", "0.1"}));
    ASSERT_TRUE(audio::run_tool({"sox", "-r", "8000", "-n", "-c", "1", "-b", "16", over.string(),
                                 "synth", "9600001s", "sine", "300", "vol", "0.1"}));
    auto ok = ia::prepare(load(exact), strict_reader());
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->facts.frames, 9600000u);
    auto too_long = ia::prepare(load(over), strict_reader());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code(), "import_too_long");

    // A FLAC whose header states no length is stopped while it decodes.
    auto bytes = std::make_shared<ia::Bytes>(*load(over));
    // STREAMINFO's body starts at 8; its total-samples field is the last 36 of bits 80 to 143.
    std::byte* body = bytes->data() + 8;
    body[13] &= std::byte{0xF0};
    body[14] = body[15] = body[16] = body[17] = std::byte{0};
    auto stopped = ia::prepare(bytes, strict_reader());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().display().starts_with("audio runs 1200."))
        << stopped.error().display();

    // An MP3 states no reliable length at all.
    const auto wav = dir.path() / "long.wav";
    const auto mp3 = dir.path() / "long.mp3";
    ASSERT_TRUE(audio::run_tool({"sox", "-r", "8000", "-n", "-c", "1", "-b", "16", wav.string(),
                                 "synth", "1210", "sine", "300", "vol", "0.1"}));
    ASSERT_TRUE(audio::run_tool({"lame", "--quiet", "-b", "8", wav.string(), mp3.string()}));
    auto mp3_long = ia::prepare(load(mp3), strict_reader());
    ASSERT_FALSE(mp3_long);
    EXPECT_EQ(mp3_long.error().code(), "import_too_long");
}

// STREAMINFO's total-samples field (the last 36 of bits 80 to 143 of the body, which starts at
// byte 8) set to `frames`: what the stream's header announces.
void announce_frames(ia::Bytes& flac, std::uint64_t frames) {
    std::byte* body = flac.data() + 8;
    body[13] = (body[13] & std::byte{0xF0}) | static_cast<std::byte>((frames >> 32) & 0x0F);
    for (int i = 0; i < 4; ++i)
        body[14 + i] = static_cast<std::byte>(frames >> (24 - 8 * i));
}

// The process's resident anonymous memory now (what a buffer in memory costs; file pages that
// are only mapped are not counted).
std::uint64_t resident_anonymous_bytes() {
    std::istringstream status(read_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
    ADD_FAILURE() << "no RssAnon in /proc/self/status";
    return 0;
}

// A small FLAC whose header announces 1150 s of 8 channels at 192 kHz (3.5 GB as a WAV) is
// refused from the header alone: nothing is decoded, nothing is written, no memory is taken.
TEST(ImportDecode, AHeaderThatAnnouncesMoreThanTheDecodedLimitIsRefusedBeforeDecoding) {
    QUARN_NEED_TOOLS("sox");
    TempDir dir;
    const auto flac = dir.path() / "bomb.flac";
    ASSERT_TRUE(audio::run_tool(
        {"sox", "-r", "192000", "-n", "-c", "8", "-b", "16", flac.string(), "trim", "0", "0.05"}));
    auto bytes = std::make_shared<ia::Bytes>(*load(flac));
    const std::uint64_t frames = 1150ull * 192000;
    announce_frames(*bytes, frames);
    const fs::path scratch = dir.path() / "scratch";
    fs::create_directory(scratch);

    const std::uint64_t peak_before = peak_resident_bytes();
    auto r = ia::prepare(bytes, strict_reader(), scratch);
    ASSERT_FALSE(r);
    const std::uint64_t wav_bytes = 44 + frames * 8 * 2;
    EXPECT_EQ(r.error().display(), "audio decodes to " + std::to_string(wav_bytes) +
                                       " bytes, over the 1073741824 byte limit");
    EXPECT_EQ(r.error().code(), "import_too_large");
    EXPECT_EQ(r.error().user_message(), "This audio takes more than 1 GB once decoded.");
    EXPECT_LT(peak_resident_bytes(), peak_before + (std::uint64_t{32} << 20));
    EXPECT_TRUE(names_in(scratch).empty());

    // Just within the limit by its header, the same stream is decoded (its real length).
    announce_frames(*bytes, (ia::error::kMaxDecodedBytes - 44) / 16);
    auto within = ia::prepare(bytes, strict_reader(), scratch);
    ASSERT_TRUE(within) << within.error().display();
    EXPECT_EQ(within->facts.frames, 9600u);
}

// The decoded WAV goes to disk as it is made: memory grows by a block, not by the audio.
TEST(ImportDecode, TheDecodedAudioIsStreamedToDiskNotHeldInMemory) {
    QUARN_NEED_TOOLS("sox");
    TempDir dir;
    const auto flac = dir.path() / "long.flac";
    // 30 s of 8 channels at 48 kHz: 23 MB as a 16-bit WAV.
    ASSERT_TRUE(audio::run_tool({"sox", "-r", "48000", "-n", "-c", "8", "-b", "16", flac.string(),
                                 "synth", "30", "sine", "300", "vol", "0.1"}));
    auto source = load(flac);
    const fs::path scratch = dir.path() / "scratch";
    fs::create_directory(scratch);
    const std::uint64_t before = resident_anonymous_bytes();
    auto prepared = ia::prepare(source, strict_reader(), scratch);
    ASSERT_TRUE(prepared) << prepared.error().display();
    ASSERT_TRUE(prepared->decoded);
    EXPECT_EQ(prepared->decoded->size(), 44u + 30u * 48000 * 8 * 2);
    EXPECT_EQ(prepared->facts.frames, 30u * 48000);
    EXPECT_LT(resident_anonymous_bytes(), before + (std::uint64_t{4} << 20));
    // The file is unnamed: it leaves nothing in the folder, now or when it is dropped.
    EXPECT_TRUE(names_in(scratch).empty());
    const Pcm decoded = pcm_of(*prepared->decoded);
    EXPECT_EQ(decoded.facts.channels, 8u);
    EXPECT_EQ(decoded.data.size(), 30u * 48000 * 8 * 2);
}

TEST(ImportDecode, ContainerWithoutAudioIsCorrupt) {
    QUARN_NEED_TOOLS("sox");
    TempDir dir;
    for (const char* name : {"empty.flac", "empty.ogg"}) {
        SCOPED_TRACE(name);
        const auto file = dir.path() / name;
        ASSERT_TRUE(audio::run_tool(
            {"sox", "-r", "44100", "-n", "-c", "1", "-b", "16", file.string(), "trim", "0", "0"}));
        auto r = ia::prepare(load(file), strict_reader());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "import_corrupt");
    }
}

// Damaged files (bytes flipped, cut short) end in an error or in audio that validates, never in
// a crash.
TEST(ImportDecode, MutatedFilesNeverCrashTheImport) {
    QUARN_NEED_TOOLS("sox", "flac", "lame");
    TempDir dir;
    const auto wav =
        audio::tone(dir.path(), "m.wav", "0.3", {"-r", "22050", "-c", "2", "-b", "16"});
    const auto flac = dir.path() / "m.flac";
    const auto mp3 = dir.path() / "m.mp3";
    const auto ogg = dir.path() / "m.ogg";
    ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()}));
    ASSERT_TRUE(audio::run_tool({"lame", "--quiet", wav.string(), mp3.string()}));
    ASSERT_TRUE(audio::run_tool({"sox", wav.string(), ogg.string()}));
    std::mt19937_64 random(20261217);
    for (const auto& path : {wav, flac, mp3, ogg}) {
        SCOPED_TRACE(path.filename().string());
        const auto original = load(path);
        int accepted = 0;
        for (int round = 0; round < 150; ++round) {
            auto bytes = std::make_shared<ia::Bytes>(*original);
            const auto kind = round % 3;
            if (kind == 0) { // a few bytes flipped, mostly near the headers
                for (int i = 0; i < 4; ++i) {
                    const std::size_t span =
                        i % 2 ? bytes->size() : std::min<std::size_t>(bytes->size(), 256);
                    (*bytes)[random() % span] ^= static_cast<std::byte>(1 + random() % 255);
                }
            } else if (kind == 1) { // cut short
                bytes->resize(random() % bytes->size());
            } else { // a run of bytes overwritten with extremes
                const std::size_t at = random() % bytes->size();
                const std::size_t n = std::min<std::size_t>(bytes->size() - at, 1 + random() % 64);
                std::memset(bytes->data() + at, random() % 2 ? 0xFF : 0x00, n);
            }
            auto r = ia::prepare(bytes, strict_reader());
            if (r) {
                ++accepted;
                const std::span<const std::byte> out =
                    r->decoded ? r->decoded->bytes() : std::span<const std::byte>(*bytes);
                EXPECT_TRUE(quarn_media::wav::try_parse_wav(out));
                EXPECT_GT(r->facts.frames, 0u);
            } else {
                EXPECT_FALSE(r.error().display().empty());
            }
        }
        (void)accepted;
    }
}

} // namespace
} // namespace quarn_library::testing::import_audio_test
