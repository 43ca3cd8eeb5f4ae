// Decoding a user's audio file on import: real FLAC, MP3 and Ogg Vorbis files made by the
// command-line tools (compared with their own decoders), the output WAV's header, length limits
// stated or not, a header that announces too much, audio streamed to disk, and damaged files.
#include "import_bytes_support.hpp"
#include "quarn_test/flac.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>
#include <sstream>

namespace quarn_library::testing::import_audio_test {
namespace {

// FLAC is lossless: the decoded samples are exactly what the reference decoder gives.
TEST(ImportDecode, FlacMatchesTheReferenceDecoderBitForBit) {
    QUARN_NEED_TOOLS("sox", "flac");
    TempDir dir;
    // The long ones are decoded in pieces side by side.
    struct Case {
        std::string bits;
        std::string channels;
        std::uint32_t want_bits;
        std::string seconds = "0.7";
    } cases[] = {{"16", "2", 16},       {"24", "2", 24},     {"16", "1", 16},
                 {"24", "6", 24},       {"8", "1", 16},      {"16", "2", 16, "45"},
                 {"24", "6", 24, "21"}, {"8", "1", 16, "33"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits + " bits, " + c.channels + " channels, " + c.seconds + " s");
        const std::string stem = "t" + c.bits + "_" + c.channels + "_" + c.seconds;
        const auto wav = audio::tone(dir.path(), stem + ".wav", c.seconds,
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

// A long FLAC is decoded in pieces only where that gives what the decode from the start gives:
// damaged in any piece, or cut short, it ends exactly as the same stream with no stated length
// (which is decoded from the start) ends, in the same error or the same WAV.
TEST(ImportDecode, ALongFlacDamagedAnywhereEndsAsItsDecodeFromTheStart) {
    QUARN_NEED_TOOLS("sox", "flac");
    TempDir dir;
    const auto wav = dir.path() / "long.wav";
    const auto flac = dir.path() / "long.flac";
    ASSERT_TRUE(audio::run_tool({"sox", "-r", "44100", "-n", "-c", "2", "-b", "16", wav.string(),
                                 "synth", "48", "pinknoise", "vol", "0.3"}));
    ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()}));
    const auto original = load(flac);
    auto outcome = [](const std::shared_ptr<const ia::Bytes>& bytes) {
        auto r = ia::prepare(bytes, strict_reader());
        if (!r) return "error: " + r.error().display();
        const auto out = r->decoded->bytes();
        return std::string(reinterpret_cast<const char*>(out.data()), out.size());
    };
    struct Case {
        std::string name;
        double at; // where in the file, as a share of its size
        bool cut;
    } cases[] = {{"flipped in the first piece", 0.1, false}, {"flipped in the second", 0.35, false},
                 {"flipped in the third", 0.6, false},       {"flipped in the last", 0.9, false},
                 {"cut short in the third", 0.7, true},      {"cut short in the last", 0.97, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = std::make_shared<ia::Bytes>(*original);
        const auto at = static_cast<std::size_t>(c.at * static_cast<double>(damaged->size()));
        if (c.cut)
            damaged->resize(at);
        else
            for (std::size_t i = 0; i < 8; ++i)
                (*damaged)[at + i * 97] ^= std::byte{0x5A};
        auto unstated = std::make_shared<ia::Bytes>(*damaged);
        quarn_test::flac::announce_frames(*unstated, 0);
        const std::string pieces = outcome(damaged);
        const std::string from_start = outcome(unstated);
        EXPECT_EQ(pieces.size(), from_start.size());
        EXPECT_TRUE(pieces == from_start)
            << pieces.substr(0, std::min<std::size_t>(pieces.size(), 80));
    }
    // Whole, the pieces give the source's samples.
    auto whole = ia::prepare(original, strict_reader());
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(pcm_of(*whole->decoded).data == pcm_of(wav).data);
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
    quarn_test::flac::announce_frames(*bytes, frames);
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
    quarn_test::flac::announce_frames(*bytes, (ia::error::kMaxDecodedBytes - 44) / 16);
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
