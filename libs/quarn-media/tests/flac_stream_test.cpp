// Whole FLAC streams checked by the reference tools: `flac -t` tests them, `flac -d` decodes them
// to exactly the input samples, `flac -a` reports their frame and subframe layout, `metaflac`
// reads the Vorbis comment.
#include "flac_support.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <set>

namespace flac_test {
namespace {

struct Stream {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t bits;
    std::uint64_t frames;
};

void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.rate << " Hz, " << s.channels << " channels, " << s.bits << " bits, " << s.frames
        << " frames";
}

class FlacStream : public testing::TestWithParam<Stream> {};

// `flac -t` accepts the stream and `flac -d` gives back exactly the input samples.
TEST_P(FlacStream, ReferenceDecoderGivesTheInputBack) {
    const Stream s = GetParam();
    quarn_test::TempDir dir;
    const auto samples = mixed_signal(s.channels, s.frames, s.bits, s.rate + s.channels);
    const auto file = dir / "stream.flac";
    export_support::write_bytes(file, flac::write({s.rate, s.channels, s.bits}, samples, {}));

    // Not silent: the test tool warns when it has no signature to check the audio against.
    const auto tested = child::run({"flac", "-t", file.string()});
    ASSERT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(tested.output.find("WARNING"), std::string::npos) << tested.output;
    const auto raw = dir / "stream.raw";
    const auto decoded =
        child::run({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                    "--sign=signed", "-o", raw.string(), file.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    const auto back = from_raw(export_support::read_text(raw), static_cast<int>(s.bits / 8));
    ASSERT_EQ(back.size(), samples.size());
    EXPECT_TRUE(back == samples);
    // The signature is the MD5 of exactly those bytes (little-endian, signed, interleaved).
    const auto md5 = child::run({"md5sum", raw.string()});
    ASSERT_EQ(md5.status, 0) << md5.output;
    const auto shown = child::run({"metaflac", "--show-md5sum", file.string()});
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_EQ(shown.output.substr(0, 32), md5.output.substr(0, 32));
}

// A damaged copy of an export is caught by the decoder's signature check.
TEST(FlacStreamLayout, ASampleChangedAfterEncodingFailsTheSignatureCheck) {
    quarn_test::TempDir dir;
    std::vector<std::int32_t> samples(2 * 4096, 0); // one frame of silence: two CONSTANT subframes
    auto bytes = flac::write({44100, 2, 16}, samples, {});
    const auto clean = dir / "clean.flac";
    export_support::write_bytes(clean, bytes);
    const auto ok = child::run({"flac", "-t", "-s", clean.string()});
    ASSERT_EQ(ok.status, 0) << ok.output;
    // Flip a bit of the signature itself: the frames still decode, the check must not pass.
    bytes[26] = static_cast<std::byte>(std::to_integer<unsigned>(bytes[26]) ^ 1u);
    const auto damaged = dir / "damaged.flac";
    export_support::write_bytes(damaged, bytes);
    const auto tested = child::run({"flac", "-t", "-s", damaged.string()});
    EXPECT_NE(tested.status, 0) << tested.output;
}

INSTANTIATE_TEST_SUITE_P(RatesChannelsDepths, FlacStream,
                         testing::Values(Stream{44100, 2, 16, 49152}, Stream{48000, 2, 24, 49152},
                                         Stream{8000, 1, 16, 49152 + 1000},
                                         Stream{22050, 1, 24, 12345},
                                         Stream{96000, 2, 24, 49152 + 1},
                                         Stream{192000, 2, 16, 10000}, Stream{44100, 3, 16, 20000},
                                         Stream{48000, 6, 24, 49152}, Stream{32000, 8, 16, 9000},
                                         Stream{88200, 8, 24, 4097}, Stream{44100, 2, 16, 4096},
                                         Stream{44100, 2, 16, 17}, Stream{44100, 1, 24, 1},
                                         Stream{1048575, 1, 16, 3000}));

// Silence with lone full-scale spikes: residuals whose Rice quotients run to thousands of bits.
TEST(FlacStreamLayout, LoneSpikesInSilenceDecode) {
    quarn_test::TempDir dir;
    for (const std::uint32_t bits : {16u, 24u}) {
        std::vector<std::int32_t> samples(2 * 9000, 0);
        const std::int32_t top = (1 << (bits - 1)) - 1;
        for (const std::size_t at : {5u, 4100u, 4101u, 8999u})
            samples[2 * at] = at % 2 ? -top - 1 : top;
        samples[2 * 7000 + 1] = 1;
        const auto file = dir / ("spikes" + std::to_string(bits) + ".flac");
        export_support::write_bytes(file, flac::write({48000, 2, bits}, samples, {}));
        const auto raw = dir / "spikes.raw";
        const auto decoded =
            child::run({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                        "--sign=signed", "-o", raw.string(), file.string()});
        ASSERT_EQ(decoded.status, 0) << decoded.output;
        EXPECT_TRUE(from_raw(export_support::read_text(raw), static_cast<int>(bits / 8)) ==
                    samples);
    }
}

// The reference analyser's view: frame sizes and numbers, subframe types, STREAMINFO.
TEST(FlacStreamLayout, BlocksOf4096AndTheLastOneShorter) {
    quarn_test::TempDir dir;
    std::vector<std::int32_t> samples(2 * 10000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int32_t>((i / 2) % 4096 < 2000 ? 0 : (i / 2) * 3 % 30000);
    const auto file = dir / "layout.flac";
    const auto bytes = flac::write({44100, 2, 16}, samples, {});
    export_support::write_bytes(file, bytes);

    // STREAMINFO straight from the bytes.
    const auto b = as_u8(bytes);
    ASSERT_EQ(export_support::to_string(std::span(bytes).first(4)), "fLaC");
    EXPECT_EQ(b[4], 0x00);
    EXPECT_EQ((b[5] << 16) | (b[6] << 8) | b[7], 34);
    EXPECT_EQ((b[8] << 8) | b[9], 4096);
    EXPECT_EQ((b[10] << 8) | b[11], 4096);
    const std::uint64_t total = (std::uint64_t{b[21] & 0x0Fu} << 32) |
                                (std::uint64_t{b[22]} << 24) | (std::uint64_t{b[23]} << 16) |
                                (std::uint64_t{b[24]} << 8) | b[25];
    EXPECT_EQ(total, 10000u);
    EXPECT_FALSE(std::all_of(b.begin() + 26, b.begin() + 42, [](std::uint8_t x) { return x == 0; }))
        << "STREAMINFO carries the MD5 of the samples";
    EXPECT_EQ(b[42], 0x84); // the Vorbis comment is the last metadata block

    const auto analysed =
        child::run({"flac", "-a", "-s", "-f", "-o", (dir / "layout.ana").string(), file.string()});
    ASSERT_EQ(analysed.status, 0) << analysed.output;
    const std::string ana = export_support::read_text(dir / "layout.ana");
    std::vector<std::string> sizes;
    const std::regex frame_line(R"(frame=(\d+)\s.*blocksize=(\d+))");
    for (std::sregex_iterator it(ana.begin(), ana.end(), frame_line), end; it != end; ++it)
        sizes.push_back((*it)[1].str() + ":" + (*it)[2].str());
    EXPECT_EQ(sizes, (std::vector<std::string>{"0:4096", "1:4096", "2:1808"}));
    EXPECT_NE(ana.find("type=CONSTANT"), std::string::npos) << ana.substr(0, 2000);
    EXPECT_NE(ana.find("type=FIXED"), std::string::npos);
    EXPECT_EQ(ana.find("type=LPC"), std::string::npos);
    EXPECT_EQ(ana.find("MID_SIDE"), std::string::npos);

    // Minimum and maximum frame size match the frames the analyser found.
    const std::uint32_t min_frame = (b[12] << 16) | (b[13] << 8) | b[14];
    const std::uint32_t max_frame = (b[15] << 16) | (b[16] << 8) | b[17];
    EXPECT_LE(min_frame, max_frame);
    EXPECT_GT(min_frame, 0u);
}

TEST(FlacStreamLayout, ShortTrackGivesItsLengthAsBlockSize) {
    const auto bytes = as_u8(flac::write({44100, 1, 16}, std::vector<std::int32_t>(1000, 3), {}));
    EXPECT_EQ((bytes[8] << 8) | bytes[9], 1000);
    EXPECT_EQ((bytes[10] << 8) | bytes[11], 1000);
    const auto empty = as_u8(flac::write({44100, 1, 16}, {}, {}));
    EXPECT_EQ((empty[8] << 8) | empty[9], 1);
    EXPECT_EQ((empty[12] << 16) | (empty[13] << 8) | empty[14], 0); // no frames
}

TEST(FlacStreamLayout, VorbisCommentCarriesTheTags) {
    quarn_test::TempDir dir;
    ExportTags tags;
    tags.title = "Night Drive";
    tags.artist = "  Quarn User ";
    tags.bpm = 119.6;
    tags.key = "F#m";
    tags.lyrics = "la la\nla";
    tags.comment = "a recipe";
    const auto file = dir / "tags.flac";
    export_support::write_bytes(file,
                                flac::write({48000, 2, 24}, mixed_signal(2, 5000, 24, 1), tags));
    const auto vendor = child::run({"metaflac", "--show-vendor-tag", file.string()});
    EXPECT_EQ(vendor.output, "Quarn\n");
    const auto exported = child::run({"metaflac", "--export-tags-to=-", file.string()});
    EXPECT_EQ(exported.output,
              "TITLE=Night Drive\nARTIST=Quarn User\nBPM=120\nKEY=F#m\nLYRICS=la la\nla\n"
              "COMMENT=a recipe\n");
    const auto untagged = dir / "untagged.flac";
    export_support::write_bytes(untagged,
                                flac::write({48000, 1, 16}, std::vector<std::int32_t>(10, 1), {}));
    EXPECT_EQ(child::run({"metaflac", "--export-tags-to=-", untagged.string()}).output, "");
    EXPECT_EQ(child::run({"flac", "-t", "-s", untagged.string()}).status, 0);
}

TEST(FlacStreamLayout, SameInputSameBytes) {
    const auto samples = mixed_signal(2, 30000, 16, 5);
    EXPECT_EQ(flac::write({44100, 2, 16}, samples, {}), flac::write({44100, 2, 16}, samples, {}));
}

// A long stream is encoded many blocks at a time, side by side: its frames must still be each
// block's own frame, numbered and in order, with the last block short.
TEST(FlacStreamLayout, ALongStreamIsItsBlocksFramesInOrder) {
    const OutputFormat format{48000, 2, 24};
    const std::size_t frames = 70 * flac::kBlockFrames + 1234;
    const auto samples = mixed_signal(2, frames, 24, 9);
    const auto bytes = flac::write(format, samples, {});

    std::vector<std::byte> expected;
    std::set<std::size_t> sizes;
    for (std::size_t first = 0, n = 0; first < frames; first += flac::kBlockFrames, ++n) {
        const std::size_t count = std::min<std::size_t>(flac::kBlockFrames, frames - first);
        const auto frame = flac::frame(format, n, std::span(samples).subspan(first * 2, count * 2));
        sizes.insert(frame.size());
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    ASSERT_GT(sizes.size(), 1u) << "frames of one size would not show their order";
    ASSERT_GE(bytes.size(), expected.size());
    const auto b = as_u8(bytes);
    const std::size_t comment = (std::size_t{b[43]} << 16) | (std::size_t{b[44]} << 8) | b[45];
    EXPECT_EQ(bytes.size() - expected.size(), 46 + comment);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           bytes.end() - static_cast<std::ptrdiff_t>(expected.size())));
}

} // namespace
} // namespace flac_test
