// Exports streamed through a sink: the bytes are those the whole-buffer writer gave before the
// encoders streamed (the digests below were taken from it), whether they land in memory, in a
// staging file on disk or in a sink that takes them in small pieces; a sink that fails midway
// ends the export with its error and leaves nothing behind.
#include "quarn_media/export.hpp"
#include "quarn_media/export/flac.hpp"
#include "quarn_media/export/mapped.hpp"
#include "quarn_media/export/sink.hpp"

#include "export_support.hpp"
#include "quarn_media/staged.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace export_stream_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_media::export_;
using quarn_test::wav::bytes_of;

// Integer PCM WAV of `frames` frames: a slow ramp per channel under a small pseudo-random
// wobble, so every kind of subframe and every byte of the samples varies.
std::string source_wav(std::uint16_t bits, std::uint16_t channels, std::uint32_t frames) {
    std::string data;
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (bits * 31u + channels);
    const std::int64_t top = (std::int64_t{1} << (bits - 1)) - 1;
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const auto wobble = static_cast<std::int64_t>(state >> 52) - 2048;
            const std::int64_t ramp = static_cast<std::int64_t>((i * (c + 3)) % 2000) * top / 2000;
            // Stretches of silence and of the extremes between the ramps.
            std::int64_t v = ramp - top / 2 + wobble * (bits == 24 ? 256 : 1);
            if ((i / 5000) % 7 == 3) v = 0;
            if ((i / 5000) % 7 == 5) v = c % 2 ? -top - 1 : top;
            v = std::clamp(v, -top - 1, top);
            quarn_test::wav::put(data, static_cast<std::uint64_t>(v), bits / 8);
        }
    return quarn_test::wav::riff(
        {{"fmt ", quarn_test::wav::fmt_payload({1, channels, 48000, bits})}, {"data", data}});
}

ExportTags full_tags() {
    ExportTags t;
    t.title = "Night Drive";
    t.artist = "Quarn User";
    t.bpm = 119.6;
    t.key = tags::key_label("F#", true);
    t.lyrics = "la la la";
    t.comment = R"({"quarn":1,"trackId":"t"})";
    return t;
}

struct Case {
    const char* name;
    std::uint16_t source_bits, channels;
    std::uint32_t frames;
    ExportFormat format;
    std::uint32_t bits;
    std::optional<ExportRange> range;
    double gain_db;
    bool tagged;
    std::size_t size;   // of the file the whole-buffer writer gave
    const char* sha256; // of that file
};

// Lengths that are not a multiple of 4096 frames, and two exports past the writers' buffer.
const Case kCases[] = {
    {"16-bit stereo to WAV",
     16,
     2,
     13289,
     ExportFormat::Wav,
     16,
     {},
     0,
     false,
     53226,
     "7de132fd4498172b74bcf49948256b5b2209c7180532acaf00669805092b2101"},
    {"16-bit stereo to FLAC, tagged",
     16,
     2,
     13289,
     ExportFormat::Flac,
     16,
     {},
     0,
     true,
     43176,
     "83268dd7fd0be717fc5b0f0c1fa718c38858920679d25e6943b36dd814d90628"},
    {"24-bit mono to FLAC, range and cut", 24, 1, 21001, ExportFormat::Flac, 24,
     ExportRange{1000, 14001}, -3, false, 39106,
     "f8a68106868b3d00f6f028945c524ad38b5ef2db1026b24ab2e6c84b6636c86f"},
    {"24-bit stereo to WAV, range, cut, tagged", 24, 2, 21001, ExportFormat::Wav, 24,
     ExportRange{7, 20000}, -1.5, true, 120254,
     "1f08ab800a65b16f78fb96dc2f3a6fcb4590ae10598df0eac1c5422703daf4bc"},
    {"16-bit mono to 24-bit WAV, odd data",
     16,
     1,
     12289,
     ExportFormat::Wav,
     24,
     {},
     0,
     true,
     37164,
     "91a59e926220cb829020080d77441aa14e27c25b11dfa567809da7f921bb2aef"},
    {"24-bit mono to 16-bit FLAC, ten frames", 24, 1, 5000, ExportFormat::Flac, 16,
     ExportRange{4090, 4100}, 0, false, 89,
     "f34610320d3d1ad03ed6a320e933c7aa87244536f6446af634221f6aa8560367"},
    {"24-bit stereo to 16-bit FLAC, long, cut",
     24,
     2,
     200001,
     ExportFormat::Flac,
     16,
     {},
     -6,
     true,
     448854,
     "d85f474a2ce4e133508a07812ea96484d3778e415089b5f890646198742e3150"},
    {"16-bit stereo to WAV, long",
     16,
     2,
     200001,
     ExportFormat::Wav,
     16,
     {},
     0,
     false,
     800074,
     "7bd776e90f25dd59c95cecb7a40cadbeca9a3ae89c622bb03a53f790cdca7ec3"},
    {"16-bit stereo to 24-bit FLAC, long",
     16,
     2,
     150001,
     ExportFormat::Flac,
     24,
     {},
     0,
     false,
     779989,
     "6fad02041bd74d734309234d48b6947163c767c895131a2a11930a2c7b2dbf19"},
    // MP3: LAME's frames and its Info frame, from the samples as doubles cut and clamped.
    {"16-bit stereo to MP3",
     16,
     2,
     13289,
     ExportFormat::Mp3,
     16,
     {},
     0,
     false,
     13440,
     "5ca618ff77436c68a30793ab979ea4820bb01c5e00b10e09a17aea95602f98d9"},
    {"16-bit mono to MP3, tagged",
     16,
     1,
     12289,
     ExportFormat::Mp3,
     16,
     {},
     0,
     true,
     12624,
     "cbecebc64fcf2b9f51609b653f4ff6b85a52f95243fe0f3e468ec0ff7d7586e7"},
    {"24-bit stereo to MP3, range, cut, tagged", 24, 2, 21001, ExportFormat::Mp3, 16,
     ExportRange{7, 20000}, -1.5, true, 19344,
     "eb5fae791768aefa476306d9092726932de81fadaf8ccd184fbabf36e1dcd67f"},
    {"24-bit mono to MP3, range and cut", 24, 1, 21001, ExportFormat::Mp3, 16,
     ExportRange{1000, 14001}, -3, false, 13440,
     "3609e7852c37157e159760a9707382144fdf89ba516624041f906497378c5eaf"},
    {"16-bit stereo to MP3, ten frames", 16, 2, 5000, ExportFormat::Mp3, 16,
     ExportRange{4090, 4100}, 0, false, 2880,
     "19cea84bc99ce2c979b04323c40cd7a930e8f0e9c4716fd71808cdef9a17b05c"},
    {"16-bit stereo to MP3, long, cut",
     16,
     2,
     200001,
     ExportFormat::Mp3,
     16,
     {},
     -6,
     true,
     169104,
     "6ae6e751b27a4b3043339e4a862901e04962bb3e35c3682de24d7405512811ca"},
    {"16-bit stereo to MP3, past the writer's buffer",
     16,
     2,
     480001,
     ExportFormat::Mp3,
     16,
     {},
     -1,
     true,
     402384,
     "a005014e4146df3c3f4c79dacf10b545073b221e869a8da49d73bc67611ff7f3"},
    {"24-bit stereo to MP3, past the encoder's old chunk", 24, 2, 150001, ExportFormat::Mp3, 16,
     ExportRange{3, 150000}, 0, false, 127680,
     "a6a467c25b6f17ac27dca59596917191a2fa38af68c6f63872d8b5d4e8ea60ff"},
};

ExportRequest request_of(const Case& c) {
    ExportRequest r;
    r.format = c.format;
    r.bits = c.bits;
    r.range = c.range;
    r.gain_db = c.gain_db;
    if (c.tagged) r.tags = full_tags();
    return r;
}

using export_support::FailingSink;
using export_support::PieceSink;

TEST(ExportStream, BytesAreThoseOfTheWholeBufferWriterInMemoryOnDiskAndInPieces) {
    quarn_test::TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto wav = source_wav(c.source_bits, c.channels, c.frames);
        const auto request = request_of(c);

        const auto in_memory = export_audio(bytes_of(wav), request);
        ASSERT_TRUE(in_memory) << in_memory.error().message;
        EXPECT_EQ(in_memory->size(), c.size);
        EXPECT_EQ(quarn_storage::hash::sha256_hex(*in_memory), c.sha256);

        const fs::path target = dir / "export.out";
        StagingFile file(target);
        ASSERT_TRUE(export_audio(bytes_of(wav), request, file));
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(file.size(), c.size);
        EXPECT_EQ(fs::file_size(target), c.size);
        EXPECT_EQ(quarn_storage::hash::sha256_hex(quarn_test::read_file(target)), c.sha256);
        EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"export.out"});

        // No piece is near the file's length: one bounded buffer, a block past its mark at most.
        PieceSink pieces;
        ASSERT_TRUE(export_audio(bytes_of(wav), request, pieces));
        EXPECT_EQ(pieces.inner.bytes, *in_memory);
        const std::size_t header = 8 * 1024;
        const std::size_t block = 4096 * c.channels * 4 + 64;
        EXPECT_LE(pieces.largest, flac::kFlushBytes + block + header);
        // FLAC's frame sizes and signature, MP3's Info frame.
        EXPECT_EQ(pieces.patches, c.format == ExportFormat::Flac  ? 2
                                  : c.format == ExportFormat::Mp3 ? 1
                                                                  : 0);
    }
}

TEST(ExportStream, AFailingSinkEndsTheExportWithItsError) {
    const auto wav = source_wav(16, 2, 200001);
    // Ten seconds: the MP3 file is the smallest, and goes out in two pieces.
    const auto longer = source_wav(16, 2, 480001);
    for (const auto format : {ExportFormat::Wav, ExportFormat::Flac, ExportFormat::Mp3})
        // Nothing taken, and past the first pieces.
        for (const std::size_t budget : {std::size_t{0}, std::size_t{300} * 1024}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " after " +
                         std::to_string(budget));
            ExportRequest r;
            r.format = format;
            FailingSink sink(budget);
            const auto done =
                export_audio(bytes_of(format == ExportFormat::Mp3 ? longer : wav), r, sink);
            ASSERT_FALSE(done);
            EXPECT_EQ(
                done.error(),
                (ExportError{std::make_error_code(std::errc::io_error).message(), "write_failed"}));
            // The encoder stopped at the refusal, after the pieces that fitted.
            EXPECT_EQ(sink.calls_after, 0);
            EXPECT_EQ(sink.taken > 0, budget > 0);
        }
    // A refusal of the request comes before any byte.
    ExportRequest bad;
    bad.bits = 20;
    FailingSink untouched(0);
    EXPECT_EQ(export_audio(bytes_of(wav), bad, untouched).error().code, "bad_bits");
    EXPECT_FALSE(untouched.failed);
}

TEST(ExportStream, AStagingFileThatFailsMidwayLeavesNothingAndKeepsTheTarget) {
    quarn_test::TempDir dir;
    const auto wav = source_wav(16, 2, 200001);
    const auto longer = source_wav(16, 2, 480001);
    struct Failing {
        ExportFormat format;
        const std::string* source;
        const char* folder;
        const char* name;
    };
    for (const auto& [format, source, folder_name, name] :
         {Failing{ExportFormat::Flac, &wav, "", "Song.flac"},
          Failing{ExportFormat::Mp3, &longer, "mp3", "Song.mp3"}})
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(name) +
                         (existing ? " over an existing file" : " to a free name"));
            const fs::path folder = dir / folder_name;
            fs::create_directories(folder);
            const fs::path target = folder / name;
            if (existing) quarn_test::write_file(target, "the user's older file");
            ExportRequest r;
            r.format = format;
            StagingFile file(target);
            {
                // Past the first pieces, a write fails the way a full disk fails it.
                export_support::FileSizeLimit limit(300 * 1024);
                const auto done = export_audio(bytes_of(*source), r, file);
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error(),
                          (ExportError{std::make_error_code(std::errc::file_too_large).message(),
                                       "write_failed"}));
            }
            // Gone at the failure, not only when the sink goes.
            EXPECT_FALSE(file.staging());
            ASSERT_TRUE(file.error());
            EXPECT_EQ(*file.error(), std::errc::file_too_large);
            EXPECT_FALSE(file.commit());
            std::vector<std::string> left;
            if (existing) left.push_back(name);
            EXPECT_EQ(quarn_test::entries(folder), left);
            if (existing) {
                EXPECT_EQ(quarn_test::read_file(target), "the user's older file");
            }
        }
    fs::remove_all(dir / "mp3");

    // An export given up before its commit leaves no staging file either.
    {
        StagingFile abandoned(dir / "Left.wav");
        ASSERT_TRUE(export_audio(bytes_of(wav), ExportRequest{}, abandoned));
        ASSERT_TRUE(abandoned.staging());
        EXPECT_TRUE(fs::exists(*abandoned.staging()));
    }
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"Song.flac"});

    // A finished one replaces the file at the target.
    StagingFile replacing(dir / "Song.flac");
    ExportRequest r;
    r.format = ExportFormat::Flac;
    ASSERT_TRUE(export_audio(bytes_of(wav), r, replacing));
    ASSERT_TRUE(replacing.commit());
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"Song.flac"});
    EXPECT_EQ(fs::file_size(dir / "Song.flac"), replacing.size());
    const auto checked = child::run({"flac", "-t", "-s", (dir / "Song.flac").string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(ExportStream, StagingFileNameAndItsRefusals) {
    quarn_test::TempDir dir;
    StagingFile file(dir / "My Song.wav");
    ASSERT_TRUE(file.write(std::as_bytes(std::span("abc", 3))));
    ASSERT_TRUE(file.staging());
    const std::string name = file.staging()->filename().string();
    // Stamped with this process, so a later export knows it from one a killed process left.
    EXPECT_EQ(quarn_media::staged::parse(name),
              (quarn_media::staged::Staged{quarn_media::staged::Form::ExportPart, ::getpid()}));
    EXPECT_TRUE(name.starts_with("My Song." + std::to_string(::getpid()) + "-")) << name;
    // Only bytes already written can be overwritten.
    EXPECT_EQ(file.write_at(2, std::as_bytes(std::span("xy", 2))).error(),
              std::errc::invalid_argument);
    ASSERT_TRUE(file.write_at(1, std::as_bytes(std::span("xy", 2))));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(quarn_test::read_file(dir / "My Song.wav"), "axy");

    // A folder that is not there: the system's error at the first write, nothing made.
    StagingFile nowhere(dir / "missing" / "a.wav");
    EXPECT_EQ(nowhere.write(std::as_bytes(std::span("a", 1))).error(),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A target that is a folder: the rename fails and the staging file goes.
    fs::create_directories(dir / "Taken.wav" / "inside");
    EXPECT_FALSE(write_through_staging(dir / "Taken.wav", std::as_bytes(std::span("a", 1))));
    EXPECT_EQ(quarn_test::entries(dir.path()),
              (std::vector<std::string>{"My Song.wav", "Taken.wav"}));
}

// An open file copied in whole; a copy cut short by the file-size limit leaves the target as it
// was and no staging file; a commit that keeps what is there refuses a taken name; a mode given
// is the file's whatever the umask.
TEST(ExportStream, StagingFileCopiesKeepsAndSetsItsMode) {
    quarn_test::TempDir dir;
    std::string bytes(300'001, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 % 251);
    quarn_test::write_file(dir / "source.wav", bytes);
    quarn_test::write_file(dir / "Copy.wav", "the earlier copy");
    const auto open_source = [&] {
        return quarn_storage::UniqueFd(::open((dir / "source.wav").c_str(), O_RDONLY | O_CLOEXEC));
    };
    {
        StagingFile copy(dir / "Copy.wav");
        {
            const auto source = open_source();
            export_support::FileSizeLimit limit(64 * 1024);
            EXPECT_EQ(copy.copy_from(source.get()).error(), std::errc::file_too_large);
        }
        EXPECT_FALSE(copy.staging());
        EXPECT_FALSE(copy.commit());
    }
    EXPECT_EQ(quarn_test::entries(dir.path()),
              (std::vector<std::string>{"Copy.wav", "source.wav"}));
    EXPECT_EQ(quarn_test::read_file(dir / "Copy.wav"), "the earlier copy");

    StagingFile copy(dir / "Copy.wav");
    const auto source = open_source();
    ASSERT_TRUE(copy.copy_from(source.get()));
    EXPECT_EQ(copy.size(), bytes.size());
    ASSERT_TRUE(copy.commit());
    EXPECT_TRUE(copy.committed());
    EXPECT_TRUE(quarn_test::read_file(dir / "Copy.wav") == bytes);

    // Keep: a name something holds is refused and left as it is.
    const auto text = std::string_view("new");
    EXPECT_EQ(write_through_staging(dir / "Copy.wav", text, Existing::Keep).error(),
              std::errc::file_exists);
    EXPECT_TRUE(quarn_test::read_file(dir / "Copy.wav") == bytes);
    ASSERT_TRUE(write_through_staging(dir / "Free.wav", text, Existing::Keep));
    EXPECT_EQ(quarn_test::read_file(dir / "Free.wav"), "new");
    EXPECT_EQ(quarn_test::entries(dir.path()),
              (std::vector<std::string>{"Copy.wav", "Free.wav", "source.wav"}));

    const mode_t mask = ::umask(0);
    StagingFile narrow(dir / "Narrow.wav", 0640);
    const bool written = narrow.write(std::as_bytes(std::span(text))) && narrow.commit();
    ::umask(mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(quarn_test::file_mode(dir / "Narrow.wav"), 0640u);
}

TEST(ExportStream, MappedSourceIsTheFilesBytes) {
    quarn_test::TempDir dir;
    const auto wav = source_wav(24, 2, 5000);
    quarn_test::write_file(dir / "a.wav", wav);
    quarn_test::write_file(dir / "empty.wav", "");
    const auto mapped = MappedFile::open(dir / "a.wav");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(export_support::to_string(mapped->bytes()), wav);
    const auto empty = MappedFile::open(dir / "empty.wav");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes().empty());
    EXPECT_EQ(MappedFile::open(dir / "gone.wav").error(), std::errc::no_such_file_or_directory);
    // The export of the mapping is the export of the bytes.
    EXPECT_EQ(export_audio(mapped->bytes(), ExportRequest{}), export_audio(bytes_of(wav), {}));
}

} // namespace

} // namespace export_stream_test
