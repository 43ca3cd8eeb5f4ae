// Importing a user's audio file into the library: real WAV and MP3 files, the track folder and
// record, naming, and what is left after a failure.
#include "import_audio_support.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/unprivileged.hpp"
#include "support.hpp"

#include "quarn_library/import_audio/store.hpp"

#include "quarn_media/level.hpp"

#include "quarn_storage/hash.hpp"

namespace import_store_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using json::Json;
namespace ia = quarn_library::import_audio;

struct ImportFixture : TracksFixture {
    std::expected<store::TrackRecord, ia::error::ImportError>
    import(const fs::path& path, bool confirmed = true, double at = 1700000000123.0) {
        return run_awaitable(library->import_audio(path, ia::RightsConfirmation{confirmed, at}));
    }
    std::set<std::string> folders() const {
        std::set<std::string> out;
        if (!fs::exists(root)) return out;
        for (const auto& e : fs::directory_iterator(root))
            if (e.is_directory()) out.insert(e.path().filename().string());
        return out;
    }
};

std::string member_keys(const json::JsonMap& map) {
    std::string out;
    for (const auto& [k, v] : map)
        out += std::string(k) + ",";
    return out;
}

TEST(ImportStore, WithoutTheRightsNothingIsRead) {
    ImportFixture f;
    auto r = f.import(f.dir / "does-not-exist.wav", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "rights acknowledgement is required");
    EXPECT_EQ(r.error().code(), "import_rights_required");
}

TEST(ImportStore, SourcesThatCannotBeRead) {
    ImportFixture f;
    fs::create_directories(f.dir / "folder.wav");
    auto dir = f.import(f.dir / "folder.wav");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "source is unreadable: not a regular file");
    auto dev = f.import("/dev/null");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().display(), "source is unreadable: not a regular file");
    auto missing = f.import(f.dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "import_unreadable");
    EXPECT_TRUE(missing.error().display().starts_with("source is unreadable: "));
    write_file(f.dir / "notes.txt", "just some text");
    auto text = f.import(f.dir / "notes.txt");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "unsupported audio: not WAV, FLAC, MP3 or Ogg");
    EXPECT_EQ(f.folders(), std::set<std::string>{});
    EXPECT_TRUE(f.host->added.empty());
}

TEST(ImportStore, WavIsStoredUnchanged) {
    QUARN_NEED_TOOLS("sox");
    ImportFixture f;
    const auto src =
        audio::tone(f.dir.path(), "  My Song.wav", "0.5", {"-r", "44100", "-c", "2", "-b", "16"});
    auto r = f.import(src);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names_in(f.root / r->id), std::set<std::string>{"audio.wav"});
    EXPECT_EQ(read_file(f.root / r->id / "audio.wav"), read_file(src));
    EXPECT_EQ(r->name, "My Song");
    EXPECT_EQ(r->prompt, "");
    EXPECT_EQ(r->preset, "imported");
    EXPECT_EQ(r->format, "wav");
    EXPECT_TRUE(r->tags.empty());
    EXPECT_EQ(r->duration_sec, 0.5);
    EXPECT_EQ(r->file_path, (f.root / r->id / "audio.wav").string());
    EXPECT_FALSE(r->lineage);
    EXPECT_EQ(r->created_at.value(), f.clock_ms);
    EXPECT_EQ(member_keys(r->extra), "truePeakDbtp,loudnessLufs,gainDb,import,");
    const std::string digest = quarn_storage::hash::sha256_hex(read_file(src));
    EXPECT_EQ(
        json::stringify(*json::get(r->extra, "import")),
        R"({"operation":"import","sourceSha256":")" + digest +
            R"(","sourceName":"  My Song.wav","sourceFormat":"wav","sourceBytes":)" +
            std::to_string(fs::file_size(src)) +
            R"(,"originalFile":"audio.wav","rights":{"acknowledged":true,)"
            R"("acknowledgedAt":1700000000123,"statement":"I made this or have the rights"}})");
    // In library.json the level members and then "import" close the record.
    const std::string doc = read_file(f.root / "library.json");
    EXPECT_LT(doc.find("\"tags\""), doc.find("\"truePeakDbtp\""));
    EXPECT_LT(doc.find("\"gainDb\""), doc.find("\"import\""));
    // Logged, analysed, and the host told.
    const auto events = f.events("audio imported");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(events[0], "trackId")), "\"" + r->id + "\"");
    EXPECT_EQ(json::stringify(*field_of(events[0], "format")), "\"wav\"");
    EXPECT_EQ(json::stringify(*field_of(events[0], "frames")), "22050");
    ASSERT_EQ(f.analysis->scheduled.size(), 1u);
    EXPECT_EQ(f.analysis->scheduled[0].first.id, r->id);
    EXPECT_EQ(f.host->added, std::vector<std::string>{r->id});
}

TEST(ImportStore, Mp3KeepsItsSourceBesideTheDecodedWav) {
    QUARN_NEED_TOOLS("sox", "lame");
    ImportFixture f;
    const auto wav =
        audio::tone(f.dir.path(), "src.wav", "1", {"-r", "44100", "-c", "2", "-b", "16"});
    const auto mp3 = f.dir / "Take one.mp3";
    ASSERT_TRUE(audio::run_tool({"lame", "--quiet", wav.string(), mp3.string()}));
    auto r = f.import(mp3);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names_in(f.root / r->id), (std::set<std::string>{"audio.wav", "original.mp3"}));
    EXPECT_EQ(read_file(f.root / r->id / "original.mp3"), read_file(mp3));
    const std::string audio = read_file(f.root / r->id / "audio.wav");
    EXPECT_EQ(audio.substr(0, 4), "RIFF");
    EXPECT_EQ(r->format, "wav");
    EXPECT_EQ(r->name, "Take one");
    const Json* record = json::get(r->extra, "import");
    ASSERT_TRUE(record);
    EXPECT_EQ(json::stringify(*json::get(*record, "sourceFormat")), "\"mp3\"");
    EXPECT_EQ(json::stringify(*json::get(*record, "originalFile")), "\"original.mp3\"");
    EXPECT_EQ(json::stringify(*json::get(*record, "sourceName")), "\"Take one.mp3\"");
}

// The media library's level as the library's seam answers it.
std::expected<output_level::OutputLevel, std::string>
as_library_level(const quarn_media::level::Result<quarn_media::level::OutputLevel>& level) {
    if (!level) return std::unexpected(std::string(level.error().code()));
    return output_level::OutputLevel{level->true_peak_dbtp, level->loudness_lufs, level->gain_db};
}

// A FLAC of `seconds` of faded pink noise, made by sox and flac.
std::filesystem::path pink_noise_flac(const ImportFixture& f, const char* name, const char* seconds,
                                      const char* fade_out) {
    const auto wav = f.dir / "src.wav";
    EXPECT_TRUE(
        audio::run_tool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(), "synth",
                         seconds, "pinknoise", "vol", "0.3", "fade", "0.2", seconds, fade_out}));
    const auto flac = f.dir / name;
    EXPECT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()}));
    return flac;
}

// The record holds the level of its stored "audio.wav" as the media library measures that file
// on its own, to the last digit.
void expect_level_of_stored_audio(const ImportFixture& f, const store::TrackRecord& r) {
    auto separate =
        quarn_media::level::measure_output_level(bytes_of(read_file(f.root / r.id / "audio.wav")));
    ASSERT_TRUE(separate) << separate.error().display();
    ASSERT_TRUE(separate->true_peak_dbtp && separate->loudness_lufs);
    EXPECT_LT(*separate->loudness_lufs, -10.0);
    auto number = [&r](const char* name) {
        const Json* v = json::get(r.extra, name);
        return v && v->is_number() ? std::optional(v->to_number<double>()) : std::nullopt;
    };
    EXPECT_EQ(number("truePeakDbtp"), separate->true_peak_dbtp);
    EXPECT_EQ(number("loudnessLufs"), separate->loudness_lufs);
    EXPECT_EQ(number("gainDb"), separate->gain_db);
}

// The level is measured while the take is written: it is the level of the "audio.wav" the take
// keeps, as the media library's meter gives it for that file on its own.
TEST(ImportStore, TheLevelIsThatOfTheStoredAudio) {
    QUARN_NEED_TOOLS("sox", "flac");
    ImportFixture f;
    f.meter = [](std::span<const std::byte> wav) {
        return as_library_level(quarn_media::level::measure_output_level(wav));
    };
    f.reopen();
    auto r = f.import(pink_noise_flac(f, "Loud.flac", "3", "1"));
    ASSERT_TRUE(r) << r.error().display();
    expect_level_of_stored_audio(f, *r);
}

// The media library's feed behind the library's seam, counting the frames it is fed.
class CountingFeed final : public output_level::LevelFeed {
public:
    CountingFeed(const output_level::FeedFormat& f, std::shared_ptr<std::uint64_t> frames)
        : feed_(facts_of(f)), align_(f.channels * (f.bits / 8)), frames_(std::move(frames)) {}
    void push(std::span<const std::byte> data) override {
        *frames_ += data.size() / align_;
        feed_.push(data);
    }
    std::expected<output_level::OutputLevel, std::string>
    finish(std::span<const std::byte> wav) override {
        return as_library_level(feed_.finish(wav));
    }

private:
    static quarn_media::wav::WavFacts facts_of(const output_level::FeedFormat& f) {
        quarn_media::wav::WavFacts facts;
        facts.channels = f.channels;
        facts.sample_rate_hz = f.sample_rate;
        facts.bits_per_sample = f.bits;
        facts.block_align_bytes = f.channels * (f.bits / 8);
        facts.frames = f.frames;
        return facts;
    }
    quarn_media::level::OutputLevelFeed feed_;
    std::uint64_t align_;
    std::shared_ptr<std::uint64_t> frames_;
};

// A FLAC's level is measured while it is decoded: the record holds the level of the stored
// "audio.wav" as the media library measures that file on its own, to the last digit.
TEST(ImportStore, TheLevelFedWhileDecodingIsThatOfTheStoredAudio) {
    QUARN_NEED_TOOLS("sox", "flac");
    ImportFixture f;
    f.meter =
        [](std::span<const std::byte>) -> std::expected<output_level::OutputLevel, std::string> {
        return std::unexpected(std::string("not_this_road"));
    };
    auto fed = std::make_shared<std::uint64_t>(0);
    f.feed =
        [fed](const output_level::FeedFormat& format) -> std::unique_ptr<output_level::LevelFeed> {
        return std::make_unique<CountingFeed>(format, fed);
    };
    f.reopen();
    auto r = f.import(pink_noise_flac(f, "Fed.flac", "4", "1.5"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*fed, 4u * 44100u);
    EXPECT_TRUE(f.events("output level not measured").empty());
    expect_level_of_stored_audio(f, *r);
}

// An MP3 states no length it can be held to: its decode is measured from the file.
TEST(ImportStore, AnMp3IsMeasuredFromItsFile) {
    QUARN_NEED_TOOLS("sox", "lame");
    ImportFixture f;
    auto started = std::make_shared<int>(0);
    f.feed =
        [started](const output_level::FeedFormat&) -> std::unique_ptr<output_level::LevelFeed> {
        ++*started;
        return nullptr;
    };
    f.reopen();
    const auto wav =
        audio::tone(f.dir.path(), "src.wav", "1", {"-r", "44100", "-c", "2", "-b", "16"});
    const auto mp3 = f.dir / "Take.mp3";
    ASSERT_TRUE(audio::run_tool({"lame", "--quiet", wav.string(), mp3.string()}));
    auto r = f.import(mp3);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*started, 0);
    const Json* lufs = json::get(r->extra, "loudnessLufs");
    ASSERT_TRUE(lufs);
    EXPECT_EQ(json::stringify(*lufs), "-14.25");
}

TEST(ImportStore, TakeNames) {
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {"/music/Song.flac", "Song"},
        {"/music/  padded \t.wav", "padded"},
        {"/music/   .mp3", "Imported audio"},
        {"/music/\u3000\u2003.ogg", "Imported audio"},
        {"/music/a.b.c.wav", "a.b.c"},
        {"/music/noext", "noext"},
        {"/", "Imported audio"},
        // The one cap of names, 80 UTF-16 units, and no space left at the end of a cut.
        {"/music/" + std::string(200, 'x') + ".wav", std::string(80, 'x')},
        {"/music/" + std::string(79, 'x') + " y.wav", std::string(79, 'x')},
        {"/music/" + std::string(90, 'x') + "\xC3\xA9.wav", std::string(80, 'x')},
        {"/music/" + std::string(79, 'x') + "\xC3\xA9\xC3\xA9.wav",
         std::string(79, 'x') + "\xC3\xA9"},
        {"/music/" + std::string(79, 'x') + "\U0001F600.wav", std::string(79, 'x')},
        {"/music/bad\xFFname.wav", "bad\xEF\xBF\xBDname"},
        // Controls that would hide or reverse what follows them are not kept.
        {"/music/song\u202E3pm.flac", "song3pm"},
        {"/music/\x1B[2Jtrack\u2066.wav", "[2Jtrack"},
        {"/music/\u202E padded\nline.wav", "padded line"},
        {"/music/zero\u200Bwidth\uFEFF\u2028tag\U000E0041.wav", "zerowidth tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ia::store::take_name(c.path), c.name);
    }
}

TEST(ImportStore, RecordThatCannotBeAddedLeavesNoFolder) {
    QUARN_NEED_TOOLS("sox", "flac");
    ImportFixture f;
    const auto wav =
        audio::tone(f.dir.path(), "s.wav", "0.2", {"-r", "44100", "-c", "1", "-b", "16"});
    const auto flac = f.dir / "s.flac";
    ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", flac.string(), wav.string()}));
    // The document cannot be rewritten: its temporary name is taken by a folder.
    fs::create_directories(f.root / "library.json.tmp");
    auto r = f.import(flac);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("library refused the import: "))
        << r.error().display();
    EXPECT_EQ(r.error().code(), "import_failed");
    EXPECT_EQ(f.folders(), std::set<std::string>{"library.json.tmp"});
    EXPECT_TRUE(f.host->added.empty());
    EXPECT_TRUE(f.analysis->scheduled.empty());
}

// A decompression bomb: a small FLAC whose header announces 1150 s of 8 channels at 192 kHz.
TEST(ImportStore, AFileThatDecodesPastTheLimitIsRefusedAndLeavesNothing) {
    QUARN_NEED_TOOLS("sox");
    ImportFixture f;
    const auto flac = f.dir / "bomb.flac";
    ASSERT_TRUE(audio::run_tool(
        {"sox", "-r", "192000", "-n", "-c", "8", "-b", "16", flac.string(), "trim", "0", "0.05"}));
    std::string bytes = read_file(flac);
    // STREAMINFO's total samples (36 bits ending at bit 143 of the body at byte 8): 220,800,000.
    const std::uint64_t frames = 1150ull * 192000;
    bytes[21] = static_cast<char>((bytes[21] & 0xF0) | ((frames >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        bytes[22 + i] = static_cast<char>(frames >> (24 - 8 * i));
    write_file(flac, bytes);
    auto r = f.import(flac);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "import_too_large");
    EXPECT_EQ(r.error().display(), "audio decodes to 3532800044 bytes, over the 1073741824 byte "
                                   "limit");
    EXPECT_TRUE(!fs::exists(f.root) || names_in(f.root).empty());
    EXPECT_TRUE(f.host->added.empty());
}

TEST(ImportStore, FolderThatCannotBeWrittenIsRemoved) {
    QUARN_NEED_TOOLS("sox");
    ImportFixture f;
    const auto src =
        audio::tone(f.dir.path(), "a.wav", "0.1", {"-r", "8000", "-c", "1", "-b", "16"});
    fs::create_directories(f.root);
    // Permissions do not bind the superuser: the import runs as another user.
    quarn_test::Unprivileged user(f.dir.path());
    ASSERT_EQ(user.error(), "");
    fs::permissions(f.root, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = f.import(src);
    fs::permissions(f.root, fs::perms::owner_all);
    user.restore();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("library refused the import: "));
    EXPECT_EQ(f.folders(), std::set<std::string>{});
}

TEST(ImportStore, LevelThatCannotBeMeasuredLeavesTheImportWhole) {
    QUARN_NEED_TOOLS("sox");
    ImportFixture f;
    f.meter =
        [](std::span<const std::byte>) -> std::expected<output_level::OutputLevel, std::string> {
        return std::unexpected(std::string("non_finite_sample"));
    };
    f.reopen();
    const auto src =
        audio::tone(f.dir.path(), "a.wav", "0.1", {"-r", "8000", "-c", "1", "-b", "16"});
    auto r = f.import(src);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(member_keys(r->extra), "import,");
    const auto warned = f.events("output level not measured");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(warned[0], "code")), "\"non_finite_sample\"");
}

} // namespace

} // namespace import_store_test
