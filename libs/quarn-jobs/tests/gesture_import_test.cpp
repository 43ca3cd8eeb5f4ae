// The audio import of "track:import" over the Core host's own track library on disk: the
// extension filter, the refusal table, real files (links, a FIFO, a sparse file past the size
// limit) and the new take's renderer row.
#include "quarn_jobs/gesture/import.hpp"

#include "quarn_core/host/media.hpp"

#include "quarn_jobs_test/library_fixture.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace gesture_import_test {

namespace {

using namespace quarn_jobs_test;
namespace imports = quarn_jobs::gesture::imports;
namespace ia = quarn_library::import_audio;

constexpr std::string_view kUnsupported =
    R"({"ok":false,"error":"Quarn can import WAV, FLAC, MP3 or OGG Vorbis audio.",)"
    R"("code":"import_unsupported"})";

std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

TEST(ImportFilter, ExtensionsAndFolders) {
    const quarn_test::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directories(dir / "beats.wav");
    const std::pair<fs::path, bool> cases[] = {
        {dir / "Song.WAV", true},   {dir / "a.flac", true},        {dir / "b.Mp3", true},
        {dir / "c.ogg", true},      {dir / "Song.aiff", false},    {dir / "noext", false},
        {dir / ".wav", false},      {dir / "beats.wav", false},    {dir / "x.wav.txt", false},
        {dir / "trailing.", false}, {dir / "bad.\xff\xfe", false},
    };
    for (const auto& [path, passes] : cases) {
        const auto refusal = imports::filtered(path);
        EXPECT_EQ(!refusal, passes) << path;
        if (refusal) {
            EXPECT_EQ(text(imports::refused(*refusal)), kUnsupported) << path;
            EXPECT_EQ(refusal->display(), "unsupported audio: dropped item is not an audio file");
        }
    }
}

TEST(ImportRefusals, TableOfCodesAndSentences) {
    const std::pair<ia::error::ImportError, const char*> cases[] = {
        {ia::error::RightsRequired{},
         R"({"ok":false,"error":"Turn on \"I made this or have the rights\" before importing.","code":"import_rights_required"})"},
        {ia::error::TooLarge{1},
         R"({"ok":false,"error":"This file is larger than 500 MB.","code":"import_too_large"})"},
        {ia::error::TooLong{2000},
         R"({"ok":false,"error":"This audio is longer than 20 minutes.","code":"import_too_long"})"},
        {ia::error::ImportError::corrupt("x"),
         R"({"ok":false,"error":"This file is damaged or is not valid audio.","code":"import_corrupt"})"},
        {ia::error::Unreadable{quarn_library::error::IoError::from_errno(EIO)},
         R"({"ok":false,"error":"The file could not be read.","code":"import_unreadable"})"},
        {ia::error::Refused{
             quarn_library::error::LibraryError(quarn_library::error::IoError::from_errno(EIO))},
         R"({"ok":false,"error":"The take could not be saved to the Library.","code":"import_failed"})"},
    };
    for (const auto& [error, reply] : cases)
        EXPECT_EQ(text(imports::refused(error)), reply);
}

TEST(ImportClock, MillisecondsSinceTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(imports::now_ms(system_clock::time_point(seconds(-100))), 0.0);
    EXPECT_EQ(imports::now_ms(system_clock::time_point(microseconds(1'500'999))), 1500.0);
    const double now = imports::now_ms();
    EXPECT_GT(now, 1.6e12);
    EXPECT_EQ(now, std::floor(now));
}

class AudioImport : public LibraryJobs {
protected:
    void SetUp() override {
        // The library's import reads WAV files through the media services' strict reader.
        auto o = options(true);
        o.services.media = quarn_core::host::media::services();
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtime = *made;
        hosts.push_back(runtime->host());
        runtimes.push_back(runtime);
        library = runtime->host()->track_library().library;
        ASSERT_TRUE(library);
        dir_ = data().parent_path() / "picked";
        fs::create_directories(dir_);
    }

    // A short 16-bit stereo WAV file of silence-free samples.
    fs::path wav_file(const std::string& name) {
        const fs::path path = dir_ / name;
        namespace wav = quarn_test::wav;
        const std::string out = wav::file({wav::kPcm, 2, 48000, 16},
                                          wav::frames<std::uint16_t>(4800, 2, [](auto f, auto c) {
                                              return (f * 2 + c) % 64 * 200;
                                          }));
        std::ofstream(path, std::ios::binary) << out;
        return path;
    }

    quarn_json::Value import(const fs::path& path, double ms = 1700000000123.0) {
        return rt.sync([&] { return imports::import_one(library, path, ms); });
    }

    std::size_t track_count() {
        auto listed = rt.sync([&] { return library->list_tracks(); });
        EXPECT_TRUE(listed);
        return listed ? listed->size() : 0;
    }

    fs::path dir_;
};

TEST_F(AudioImport, AWavFileBecomesATake) {
    const auto reply = import(wav_file("My Take.wav"));
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    const auto& row = reply.at("data").as_object();
    EXPECT_EQ(row.at("name"), quarn_json::Value("My Take"));
    EXPECT_EQ(row.at("id").as_string().size(), 26u);
    EXPECT_NEAR(row.at("durationSec").to_number<double>(), 0.1, 1e-9);
    EXPECT_EQ(track_count(), 1u);
    // The acknowledgement is stored with the take, dated as given.
    const fs::path folder = library->tracks_root() / std::string(row.at("id").as_string());
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(library->tracks_root())) {
        if (!e.is_regular_file() || e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        const std::string body{std::istreambuf_iterator<char>(in), {}};
        if (body.find("I made this or have the rights") != std::string::npos &&
            body.find("1700000000123") != std::string::npos)
            found = true;
    }
    EXPECT_TRUE(found) << folder;
}

TEST_F(AudioImport, ALinkToAWavIsImportedAndAFifoIsUnreadable) {
    const auto target = wav_file("real.wav");
    fs::create_symlink(target, dir_ / "link.wav");
    const auto linked = import(dir_ / "link.wav");
    EXPECT_EQ(linked.at("ok"), quarn_json::Value(true)) << text(linked);

    ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
    const auto piped = import(dir_ / "pipe.wav");
    EXPECT_EQ(text(piped),
              R"({"ok":false,"error":"The file could not be read.","code":"import_unreadable"})");
    EXPECT_EQ(track_count(), 1u);
}

TEST_F(AudioImport, FilterAndSizeRefusalsLeaveTheLibraryAlone) {
    fs::create_directories(dir_ / "beats.wav");
    EXPECT_EQ(text(import(dir_ / "beats.wav")), kUnsupported);
    std::ofstream(dir_ / "Song.aiff") << "FORM";
    EXPECT_EQ(text(import(dir_ / "Song.aiff")), kUnsupported);
    EXPECT_EQ(text(import(dir_ / "missing.wav")),
              R"({"ok":false,"error":"The file could not be read.","code":"import_unreadable"})");

    // One byte over the limit is refused from the file's size alone (the file is sparse).
    const fs::path big = dir_ / "big.wav";
    std::ofstream(big).close();
    fs::resize_file(big, ia::error::kMaxSourceBytes + 1);
    EXPECT_EQ(
        text(import(big)),
        R"({"ok":false,"error":"This file is larger than 500 MB.","code":"import_too_large"})");
    EXPECT_EQ(track_count(), 0u);
}

TEST_F(AudioImport, WithoutALibraryTheCallIsNotPorted) {
    const auto reply = rt.sync([&] { return imports::import_one(nullptr, wav_file("x.wav"), 1); });
    EXPECT_EQ(text(reply), R"({"ok":false,"error":"the library is not wired in this Core",)"
                           R"("code":"not_ported"})");
}

} // namespace

} // namespace gesture_import_test
