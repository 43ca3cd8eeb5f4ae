// Preparing a user's audio file for the library: sniffing, the WAV header walk, the import's
// error texts, and preparation itself with its size and length limits, the kept or rewritten WAV
// and the source's digest.
#include "import_bytes_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>

namespace quarn_library::testing::import_audio_test {
namespace {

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

// The decoded WAV stays the decoder's own unnamed file through preparation, so that the take can
// give that very file its name instead of writing a copy of it.
TEST(ImportPrepare, TheDecodedWavCanBeNamedWhereTheFolderAllowsIt) {
    QUARN_NEED_TOOLS("sox", "flac");
    TempDir dir;
    const auto wav =
        audio::tone(dir.path(), "src.wav", "0.5", {"-r", "44100", "-c", "2", "-b", "16"});
    const auto flac = dir.path() / "take.flac";
    ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()}));
    if (!quarn_storage::UniqueFd(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)))
        GTEST_SKIP() << "this folder's file system makes no unnamed files";
    auto prepared = ia::prepare(load(flac), strict_reader(), dir.path());
    ASSERT_TRUE(prepared) << prepared.error().display();
    ASSERT_TRUE(prepared->decoded);
    ASSERT_TRUE(prepared->decoded->linkable());
    const auto named = dir.path() / "audio.wav";
    ASSERT_FALSE(quarn_storage::link_open_file(prepared->decoded->fd(), named));
    const auto decoded = prepared->decoded->bytes();
    EXPECT_EQ(read_file(named),
              std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
    EXPECT_EQ(pcm_of(*prepared->decoded).data, pcm_of(*load(wav)).data);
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

} // namespace
} // namespace quarn_library::testing::import_audio_test
