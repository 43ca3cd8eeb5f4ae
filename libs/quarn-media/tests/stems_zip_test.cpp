// The stems archive: names, order, the manifest with the recipe, re-tagged stems, and the archive
// as unzip sees it (test, listing with methods, dates and modes, extraction).
#include "quarn_media/export/stems_zip.hpp"

#include "export_support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace stems_zip_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_media::export_;
using export_support::to_bytes;
using export_support::to_string;
using stems_zip::StemZipEntry;

StemZipEntry stem(std::string name, double hz) {
    const auto wav = quarn_test::wav::wav16(2, 44100, wav_fixtures::sine(44100, 0.25, hz, 0.3, 2));
    return {std::move(name), to_bytes(wav)};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The "data" chunk's body of a RIFF file.
std::string data_of(const std::string& wav) {
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i)
            size =
                (size << 8) | static_cast<unsigned char>(wav[at + 4 + static_cast<std::size_t>(i)]);
        if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
        at += 8 + size + (size % 2);
    }
    return {};
}

TEST(StemsZip, EntriesInOrderManifestLastAndUnzipAgrees) {
    quarn_test::TempDir dir;
    const std::vector<StemZipEntry> stems = {stem("vocals.wav", 440),
                                             stem("drums.wav", 110),
                                             stem("bass.wav", 55),
                                             stem("other.wav", 880),
                                             {"notes.txt", to_bytes("not a wav")}};
    ExportTags tags;
    tags.title = "Night Drive";
    tags.comment = "  cover of X \n";
    auto archive = stems_zip::stems_zip_tagged(stems, "Quarn stems\nTrack: Night Drive", tags);
    ASSERT_TRUE(archive) << archive.error().message;
    const auto file = dir / "stems.zip";
    export_support::write_bytes(file, *archive);

    const auto tested = child::run({"unzip", "-t", file.string()});
    ASSERT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos);

    // zipinfo: stored entries, dated 1980-01-01 00:00, rw-r--r--, in the order given.
    const auto listing = child::run({"unzip", "-Z", file.string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::vector<std::string> names;
    for (const auto& line : lines_of(listing.output)) {
        if (line.empty() || line[0] != '-') continue;
        EXPECT_NE(line.find("-rw-r--r--"), std::string::npos) << line;
        EXPECT_NE(line.find(" stor 80-Jan-01 00:00 "), std::string::npos) << line;
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"vocals.wav", "drums.wav", "bass.wav", "other.wav",
                                               "notes.txt", "manifest.txt"}));

    const auto out = dir / "out";
    const auto extracted = child::run({"unzip", "-q", file.string(), "-d", out.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(export_support::read_text(out / "manifest.txt"),
              "Quarn stems\nTrack: Night Drive\n\nRecipe:\ncover of X\n");
    EXPECT_EQ(export_support::read_text(out / "notes.txt"), "not a wav"); // not WAV: as given
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string got = export_support::read_text(out / stems[i].name);
        EXPECT_EQ(data_of(got), data_of(to_string(stems[i].bytes))) << stems[i].name;
        EXPECT_NE(got, to_string(stems[i].bytes)); // re-tagged
        EXPECT_EQ(to_string(to_bytes(got)), to_string(retag::retag_wav(stems[i].bytes, tags)));
        EXPECT_EQ(quarn_test::file_mode(out / stems[i].name) & 0022u, 0u);
    }

    // Equal input, equal archive.
    EXPECT_EQ(stems_zip::stems_zip_tagged(stems, "Quarn stems\nTrack: Night Drive", tags), archive);
}

// A pseudo-random byte string: stored data that no run of equal bytes hides.
std::string noise(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    for (char& c : out) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(seed >> 56);
    }
    return out;
}

// A 24-bit mono stem with the chunks a re-tag drops (an INFO list, ID3 chunks of both spellings)
// and keeps (an odd chunk, a LIST of another type), the data odd and its pad byte missing.
std::string tagged_stem(std::size_t data_bytes, std::uint64_t seed) {
    using quarn_test::wav::Chunk;
    std::string data = noise(data_bytes, seed);
    return quarn_test::wav::riff({{"fmt ", quarn_test::wav::fmt_payload({1, 1, 48000, 24})},
                                  {"LIST", std::string("INFO") + "INAM" + std::string(4, '\0')},
                                  {"junk", "odd"},
                                  {"ID3 ", "old tag"},
                                  {"LIST", "adtlnote"},
                                  {"id3 ", "older"},
                                  Chunk("data", data, false)});
}

ExportTags all_tags() {
    ExportTags t;
    t.title = "Night Drive";
    t.artist = "Quarn User";
    t.bpm = 120;
    t.key = "Am";
    t.lyrics = "la la";
    t.comment = R"({"quarn":1,"trackId":"t"})";
    return t;
}

// The archive's bytes are those libzip gave when the whole archive was built in memory (the
// digests below were taken from it), whether the stems are bytes or files read a piece at a time
// and whether the archive lands in memory, in a staging file or in a sink of small pieces.
TEST(StemsZip, ArchiveBytesAreFixedForEachInputInMemoryOnDiskAndInPieces) {
    struct Case {
        const char* name;
        std::vector<StemZipEntry> stems;
        std::string manifest;
        ExportTags tags;
        std::size_t size;
        const char* sha256;
    };
    const auto stereo = [](std::size_t frames, double hz) {
        return to_bytes(quarn_test::wav::wav16(
            2, 48000, wav_fixtures::sine(48000, static_cast<double>(frames) / 48000, hz, 0.4, 2)));
    };
    ExportTags recipe_only;
    recipe_only.comment = "cover of X";
    const Case cases[] = {
        {"four stereo stems of odd lengths, every tag",
         {{"Vocals.wav", stereo(4801, 440)},
          {"Drums.wav", stereo(12345, 110)},
          {"Bass.wav", stereo(7, 55)},
          {"Other.wav", stereo(30001, 880)}},
         "Quarn stems\nTrack: Night Drive\n",
         all_tags(),
         190348,
         "c28992c31e9a4cb6a0ea783dea219f309994e9500982c085e05240a36b992f3c"},
        {"24-bit stems with old tags and odd chunks, the recipe alone",
         {{"Vocals.wav", to_bytes(tagged_stem(3 * 20001, 1))},
          {"Piano.wav", to_bytes(tagged_stem(3 * 5, 2))}},
         "Quarn stems",
         recipe_only,
         60688,
         "7c4fd987d8daacfb3cf633707482cf960b7f85693acb58f2d87ffcf3ec5d1cfe"},
        {"no tags, a stem that is not a WAV and one that is broken",
         {{"Guitar.wav", stereo(1000, 220)},
          {"notes.txt", to_bytes("not a wav")},
          {"Broken.wav", to_bytes(quarn_test::wav::riff({{"data", "", true, 0xFFFF}}, 0x10))}},
         "",
         {},
         4507,
         "d82645010f6940e801c74d243b718e2ac5b86dc175cfad82459468f848ecb325"},
        {"stems past a megabyte",
         {{"Vocals.wav", to_bytes(tagged_stem(3 * 400001, 3))}, {"Drums.wav", stereo(300001, 60)}},
         "Quarn stems\n",
         all_tags(),
         2400979,
         "71b4bb71c6bd64ccafc173f9b2ba0218049551682780e5df34d520011076d3c6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = stems_zip::stems_zip_tagged(c.stems, c.manifest, c.tags);
        ASSERT_TRUE(archive) << archive.error().message;
        EXPECT_EQ(archive->size(), c.size);
        EXPECT_EQ(quarn_storage::hash::sha256_hex(*archive), c.sha256);

        quarn_test::TempDir dir;
        std::vector<stems_zip::StemZipSource> files;
        for (const auto& stem : c.stems) {
            export_support::write_bytes(dir / stem.name, stem.bytes);
            auto opened = stems_zip::StemBytes::open(dir / stem.name);
            ASSERT_TRUE(opened) << opened.error().message();
            files.push_back({stem.name, *opened});
        }
        const fs::path target = dir / "out" / "stems.zip";
        fs::create_directories(target.parent_path());
        StagingFile file(target);
        ASSERT_TRUE(stems_zip::write_tagged(files, c.manifest, c.tags, file));
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(fs::file_size(target), c.size);
        EXPECT_EQ(quarn_storage::hash::sha256_hex(quarn_test::read_file(target)), c.sha256);
        EXPECT_EQ(quarn_test::entries(target.parent_path()), std::vector<std::string>{"stems.zip"});

        // One bounded buffer: no piece near a stem's length, whatever the stems' lengths.
        export_support::PieceSink pieces;
        ASSERT_TRUE(stems_zip::write_tagged(files, c.manifest, c.tags, pieces));
        EXPECT_EQ(pieces.inner.bytes, *archive);
        EXPECT_LE(pieces.largest, 256 * 1024 + 64 * 1024);
    }
}

// A sink that refuses at once or midway ends the archive with its error; a stem file that is cut
// short while the archive is written ends it with the read's error.
TEST(StemsZip, FailuresOfTheSinkAndOfAStemRead) {
    quarn_test::TempDir dir;
    const auto long_stem =
        to_bytes(quarn_test::wav::wav16(2, 48000, wav_fixtures::sine(48000, 4, 220, 0.3, 2)));
    std::vector<stems_zip::StemZipSource> stems;
    for (const char* name : {"Vocals.wav", "Drums.wav"}) {
        export_support::write_bytes(dir / name, long_stem);
        stems.push_back({name, *stems_zip::StemBytes::open(dir / name)});
    }
    ExportTags tags;
    tags.title = "Night Drive";
    for (const std::size_t budget : {std::size_t{0}, std::size_t{700} * 1024}) {
        SCOPED_TRACE("after " + std::to_string(budget));
        export_support::FailingSink sink(budget);
        const auto done = stems_zip::write_tagged(stems, "m", tags, sink);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), (ExportError{std::make_error_code(std::errc::io_error).message(),
                                             "write_failed"}));
        EXPECT_TRUE(sink.failed);
    }

    // Past the first stem, a staging file fails the way a full disk fails it.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "to a free name");
        const fs::path folder = dir / (existing ? "over" : "free");
        fs::create_directories(folder);
        const fs::path target = folder / "stems.zip";
        if (existing) quarn_test::write_file(target, "the user's older file");
        StagingFile file(target);
        {
            export_support::FileSizeLimit limit(1024 * 1024);
            const auto done = stems_zip::write_tagged(stems, "m", tags, file);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(),
                      (ExportError{std::make_error_code(std::errc::file_too_large).message(),
                                   "write_failed"}));
        }
        EXPECT_FALSE(file.staging());
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(quarn_test::entries(folder),
                  existing ? std::vector<std::string>{"stems.zip"} : std::vector<std::string>{});
        if (existing) {
            EXPECT_EQ(quarn_test::read_file(target), "the user's older file");
        }
    }

    // The second stem loses its end after it was opened.
    fs::resize_file(dir / "Drums.wav", long_stem.size() / 2);
    VectorSink sink;
    const auto cut = stems_zip::write_tagged(stems, "m", tags, sink);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(),
              (ExportError{std::error_code(EIO, std::system_category()).message(), "read_failed"}));
    EXPECT_EQ(stems_zip::StemBytes::open(dir / "gone.wav").error(),
              std::errc::no_such_file_or_directory);
}

TEST(StemsZip, ManifestAndRecipeJoining) {
    auto manifest_of = [](std::string_view manifest, std::optional<std::string> comment) {
        ExportTags tags;
        tags.comment = std::move(comment);
        const std::vector<StemZipEntry> one = {{"a.wav", to_bytes("x")}};
        auto archive = stems_zip::stems_zip_tagged(one, manifest, tags);
        if (!archive) return std::string("refused");
        quarn_test::TempDir dir;
        export_support::write_bytes(dir / "m.zip", *archive);
        return child::run({"unzip", "-p", (dir / "m.zip").string(), "manifest.txt"}).output;
    };
    EXPECT_EQ(manifest_of("exact\ntext", std::nullopt), "exact\ntext");
    EXPECT_EQ(manifest_of("exact\ntext", " \t"), "exact\ntext");
    EXPECT_EQ(manifest_of("ends\n", "r"), "ends\n\nRecipe:\nr\n");
    EXPECT_EQ(manifest_of("", "r"), "\nRecipe:\nr\n");
    EXPECT_EQ(manifest_of("no break", "\u3000r r\u00A0"), "no break\n\nRecipe:\nr r\n");
}

TEST(StemsZip, NamesThatCannotGoInAnArchive) {
    const auto wav = stem("x.wav", 100).bytes;
    auto refusal = [&](std::vector<std::string> names) {
        std::vector<StemZipEntry> stems;
        for (auto& n : names)
            stems.push_back({std::move(n), wav});
        auto archive = stems_zip::stems_zip(stems, to_bytes("m"));
        return archive ? std::string("ok")
                       : std::string(archive.error().code) + ": " + archive.error().message;
    };
    const std::vector<std::pair<std::string, std::string>> refused = {
        {".hidden.wav", "\".hidden.wav\""},
        {"a/b.wav", "\"a/b.wav\""},
        {"a\\b.wav", "\"a\\\\b.wav\""},
        {"a:b.wav", "\"a:b.wav\""},
        {"manifest.txt", "\"manifest.txt\""},
        {"", "\"\""},
        {"..", "\"..\""},
        {"tab\there.wav", "\"tab\\there.wav\""},
        {"bell\x07.wav", "\"bell\\u{7}.wav\""},
        {"c1\u0085.wav", "\"c1\\u{85}.wav\""},
        {"what?.wav", "\"what?.wav\""},
        {"q\"uote.wav", "\"q\\\"uote.wav\""},
        {"a<b>|*.wav", "\"a<b>|*.wav\""},
    };
    for (const auto& [name, quoted] : refused)
        EXPECT_EQ(refusal({"ok.wav", name}),
                  "bad_stem: stem name " + quoted + " cannot go in a zip")
            << name;

    EXPECT_EQ(refusal({"vocals.wav", "vocals.wav"}),
              "bad_stem: stem name \"vocals.wav\" cannot go in a zip"); // the second one
    EXPECT_EQ(refusal({"vocals.wav", "Vocals.wav", "MANIFEST.TXT", "Vocals (lead).wav",
                       "Gesang-\u00e4.wav", "x..y.wav"}),
              "ok");
    EXPECT_EQ(refusal({}), "no_stems: this take has no stems to export");
    std::vector<StemZipEntry> none;
    ExportTags huge;
    huge.comment = std::string(kMaxTagBytes + 1, 'x');
    EXPECT_EQ(stems_zip::stems_zip_tagged(none, "m", huge).error().code, "no_stems");
    const std::vector<StemZipEntry> one = {{"a.wav", wav}};
    EXPECT_EQ(stems_zip::stems_zip_tagged(one, "m", huge).error().code, "bad_tags");
}

} // namespace

} // namespace stems_zip_test
