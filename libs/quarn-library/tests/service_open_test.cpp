#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace service_open_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;

std::vector<store::TrackRecord> tracks_of(LibraryFixture& f) {
    auto s = run_awaitable(f.library->store());
    auto all = run_awaitable(s->list());
    EXPECT_OK(all);
    return all ? *all : std::vector<store::TrackRecord>{};
}

TEST(LibraryOpening, MissingRootIsAnEmptyLibraryAndNothingIsLoggedOrMade) {
    LibraryFixture f;
    EXPECT_TRUE(tracks_of(f).empty());
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_TRUE(f.log->events().empty());
}

TEST(LibraryOpening, RecoveryRunsOnceForConcurrentFirstCallers) {
    LibraryFixture f;
    write_file(f.root / "take 7.WAV", wav_bytes());
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = [&]() -> boost::asio::awaitable<void> {
        auto [listed, facts] =
            co_await (f.library->list_tracks() && f.library->empty_trash_confirm());
        EXPECT_TRUE(listed);
        EXPECT_EQ(listed->size(), 1u);
        EXPECT_TRUE(facts);
    };
    run_awaitable(both());
    const auto adopted = f.events("library imported orphan tracks");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(adopted[0], "count")), "1");
    EXPECT_EQ(adopted[0].level, log::LogLevel::Info);
    EXPECT_EQ(adopted[0].target, log::kServiceTarget);
}

TEST(LibraryOpening, LooseWavFilesAreAdopted) {
    LibraryFixture f;
    write_file(f.root / "take 7.WAV", wav_bytes(16));
    write_file(f.root / "my favourite demo.wav", wav_bytes(8));
    write_file(f.root / "notes.wav", "not audio");
    fs::create_directories(f.root / "x.wav");
    write_file(f.root / "x.mp3", wav_bytes());
    write_file(f.dir / "elsewhere.wav", wav_bytes());
    fs::create_symlink(f.dir / "elsewhere.wav", f.root / "link.wav");
    auto tracks = tracks_of(f);
    ASSERT_EQ(tracks.size(), 2u);
    std::set<std::string> names;
    for (const auto& t : tracks) {
        names.insert(t.name);
        EXPECT_EQ(t.tags, std::vector<std::string>{"imported"});
        EXPECT_EQ(t.prompt, "");
        EXPECT_EQ(t.format, "wav");
        EXPECT_EQ(t.file_path, (f.root / t.id / "audio.wav").string());
        EXPECT_TRUE(fs::is_regular_file(f.root / t.id / "audio.wav"));
        ASSERT_TRUE(t.audio);
        EXPECT_TRUE(t.duration_sec);
        EXPECT_FALSE(t.preset);
        EXPECT_GT(t.created_at.value(), 0);
        EXPECT_EQ(t.created_at.value(), t.updated_at.value());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Imported take 7", "Imported my favou"}));
    EXPECT_TRUE(fs::exists(f.root / "notes.wav"));
    EXPECT_TRUE(fs::is_directory(f.root / "x.wav"));
    EXPECT_TRUE(fs::exists(f.root / "x.mp3"));
    EXPECT_TRUE(fs::is_symlink(f.root / "link.wav"));
    EXPECT_FALSE(fs::exists(f.root / "take 7.WAV"));
    const auto adopted = f.events("library imported orphan tracks");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(adopted[0], "count")), "2");
    EXPECT_TRUE(f.host->added.empty());
}

TEST(LibraryOpening, NothingToAdoptLogsNothing) {
    LibraryFixture f;
    write_file(f.root / "notes.wav", "not audio");
    EXPECT_TRUE(tracks_of(f).empty());
    EXPECT_TRUE(f.log->events().empty());
}

TEST(LibraryOpening, TrackFoldersWithoutRecordAreAdopted) {
    LibraryFixture f;
    const std::string orphan = "01hf7yat00aaaaaaaaaaaaaaaa";
    const std::string not_wav = "01hf7yat00bbbbbbbbbbbbbbbb";
    const std::string linked = "01hf7yat00cccccccccccccccc";
    const std::string link_audio = "01hf7yat00dddddddddddddddd";
    write_file(f.root / orphan / "audio.wav", wav_bytes());
    write_file(f.root / not_wav / "audio.wav", "text");
    write_file(f.dir / "outside" / "audio.wav", wav_bytes());
    fs::create_directory_symlink(f.dir / "outside", f.root / linked);
    write_file(f.root / link_audio / "real.wav", wav_bytes());
    fs::create_symlink("real.wav", f.root / link_audio / "audio.wav");
    fs::create_directories(f.root / "not-a-track-id");
    write_file(f.root / "not-a-track-id" / "audio.wav", wav_bytes());

    auto tracks = tracks_of(f);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, orphan);
    EXPECT_EQ(tracks[0].name, "Imported 01hf7yat");
    EXPECT_EQ(tracks[0].tags, std::vector<std::string>{"imported"});
    EXPECT_EQ(tracks[0].file_path, (f.root / orphan / "audio.wav").string());
    auto storage = run_awaitable(f.library->authorized(tracks[0]));
    EXPECT_OK(storage);

    // The next start finds the folder with its record and adopts nothing again.
    f.reopen();
    EXPECT_EQ(tracks_of(f).size(), 1u);
    EXPECT_TRUE(f.events("library imported orphan tracks").empty());
}

// A generated take's folder whose record was never written holds its request: the take is
// adopted with what it was asked for, not as an import, and the file goes. A lineage whose
// parent is gone is dropped rather than lose the take; a request that is not whole is ignored.
TEST(LibraryOpening, AnAdoptedTakeKeepsTheRequestItsFolderHolds) {
    TracksFixture f;
    const std::string parent = "01hf7yat00pppppppppppppppp";
    f.make_track(parent, 1);
    const std::string derived = "01hf7yat00aaaaaaaaaaaaaaaa";
    const std::string orphaned = "01hf7yat00bbbbbbbbbbbbbbbb";
    const std::string torn = "01hf7yat00cccccccccccccccc";
    auto lineage = [](const std::string& of) {
        return R"({"parentId":")" + of + R"(","operation":"cover","sourceSha256":")" +
               std::string(64, 'e') + R"("})";
    };
    write_file(f.root / derived / "audio.wav", wav_bytes());
    write_file(
        f.root / derived / "request.json",
        R"({"name":"Cover of it","prompt":"rain on tin","lyrics":"la","requestedDurationSec":30,)"
        R"("preset":"default","enginePluginId":"vx.quarn.engine.test",)"
        R"("enginePluginVersion":"1.0.0","generationJobId":"job-7","seed":42,)"
        R"("config":{"steps":8},"lineage":)" +
            lineage(parent) + "}");
    write_file(f.root / orphaned / "audio.wav", wav_bytes());
    write_file(f.root / orphaned / "request.json", R"({"prompt":"after the parent","lineage":)" +
                                                       lineage("01hf7yat00gggggggggggggggg") + "}");
    write_file(f.root / torn / "audio.wav", wav_bytes());
    write_file(f.root / torn / "request.json", R"({"prompt":"cut sh)");

    f.reopen();
    const auto a = f.get(derived);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Cover of it");
    EXPECT_EQ(a->prompt, "rain on tin");
    EXPECT_EQ(a->lyrics, "la");
    EXPECT_EQ(a->requested_duration_sec, 30);
    EXPECT_EQ(a->preset, "default");
    EXPECT_EQ(a->engine_plugin_id, "vx.quarn.engine.test");
    EXPECT_EQ(a->engine_plugin_version, "1.0.0");
    EXPECT_EQ(a->generation_job_id, "job-7");
    EXPECT_EQ(a->seed, 42);
    ASSERT_TRUE(a->config);
    EXPECT_EQ(json::stringify(*a->config), R"({"steps":8})");
    ASSERT_TRUE(a->lineage);
    EXPECT_EQ(a->lineage->parent_id, parent);
    EXPECT_TRUE(a->tags.empty());
    EXPECT_EQ(a->file_path, (f.root / derived / "audio.wav").string());
    const auto b = f.get(orphaned);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->prompt, "after the parent");
    EXPECT_FALSE(b->lineage);
    const auto c = f.get(torn);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "Imported 01hf7yat");
    EXPECT_EQ(c->tags, std::vector<std::string>{"imported"});
    for (const auto& id : {derived, orphaned})
        EXPECT_EQ(names_in(f.root / id), std::set<std::string>{"audio.wav"}) << id;
}

// A save that died before its audio leaves its request, perhaps with the audio's temporary: the
// start removes them with the folder.
TEST(LibraryOpening, ASaveThatDiedBeforeItsAudioLeavesNoFolder) {
    LibraryFixture f;
    const std::string requested = "01hf7yat00aaaaaaaaaaaaaaaa";
    const std::string writing = "01hf7yat00bbbbbbbbbbbbbbbb";
    const std::string staged = "01hf7yat00cccccccccccccccc";
    write_file(f.root / requested / "request.json", R"({"prompt":"p"})");
    write_file(f.root / writing / "request.json", R"({"prompt":"p"})");
    write_file(f.root / writing / "audio.wav.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp", "part");
    write_file(f.root / staged / "request.json.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp", "{");
    EXPECT_TRUE(tracks_of(f).empty());
    for (const auto& id : {requested, writing, staged})
        EXPECT_FALSE(fs::exists(f.root / id)) << id;
}

// The folders of tracks the document names are never adopted, whatever order the document and
// the folder listing give them in; only the folder no record names is.
TEST(LibraryOpening, OnlyFoldersWithoutRecordAreAdoptedAmongKnownOnes) {
    TracksFixture f;
    const std::vector<std::string> known{"01hf7yat00zzzzzzzzzzzzzzzz", "01hf7yat00aaaaaaaaaaaaaaaa",
                                         "01hf7yat00qqqqqqqqqqqqqqqq",
                                         "01hf7yat00cccccccccccccccc"};
    for (std::size_t i = 0; i < known.size(); ++i)
        f.make_track(known[i], 1000.0 * static_cast<double>(i + 1));
    const std::string orphan = "01hf7yat00mmmmmmmmmmmmmmmm";
    write_file(f.root / orphan / "audio.wav", wav_bytes());

    f.reopen();
    auto tracks = tracks_of(f);
    ASSERT_EQ(tracks.size(), known.size() + 1);
    std::set<std::string> ids;
    for (const auto& t : tracks)
        ids.insert(t.id);
    EXPECT_EQ(ids.size(), known.size() + 1);
    EXPECT_TRUE(ids.contains(orphan));
    const auto adopted = f.events("library imported orphan tracks");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(adopted[0], "count")), "1");
}

// Files over the import limit are skipped without being read whole, and so is a file whose first
// bytes are no RIFF/WAVE header: a sparse multi-gigabyte file costs a header read, not its size.
TEST(LibraryOpening, OversizedAndHeaderlessCandidatesAreLeftInPlace) {
    LibraryFixture f;
    const std::string folder = "01hf7yat00aaaaaaaaaaaaaaaa";
    const auto sparse = [](const fs::path& path, std::string head, std::uint64_t size) {
        write_file(path, head);
        fs::resize_file(path, size);
    };
    // Valid headers that the reader accepts whatever follows them.
    sparse(f.root / "huge.wav", wav_bytes(), import::kMaxAdoptedBytes + 1);
    fs::create_directories(f.root / folder);
    sparse(f.root / folder / "audio.wav", wav_bytes(), import::kMaxAdoptedBytes + 1);
    sparse(f.root / "big.wav", "not a wav at all", 2ull << 30);
    write_file(f.root / "small.wav", wav_bytes());

    auto tracks = tracks_of(f);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].name, "Imported small");
    EXPECT_EQ(fs::file_size(f.root / "huge.wav"), import::kMaxAdoptedBytes + 1);
    EXPECT_EQ(fs::file_size(f.root / folder / "audio.wav"), import::kMaxAdoptedBytes + 1);
    EXPECT_TRUE(fs::exists(f.root / "big.wav"));
}

// A save that died while its audio was written left a folder with only the write's temporary:
// the start removes it. Folders holding anything else keep it.
TEST(LibraryOpening, InterruptedSaveLeavesNoFolder) {
    LibraryFixture f;
    const std::string tmp = "audio.wav.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
    const std::string interrupted = "01hf7yat00aaaaaaaaaaaaaaaa";
    const std::string with_notes = "01hf7yat00bbbbbbbbbbbbbbbb";
    const std::string foreign_tmp = "01hf7yat00cccccccccccccccc";
    const std::string with_audio = "01hf7yat00dddddddddddddddd";
    const std::string linked = "01hf7yat00eeeeeeeeeeeeeeee";
    write_file(f.root / interrupted / tmp, "partial");
    write_file(f.root / with_notes / tmp, "partial");
    write_file(f.root / with_notes / "notes.txt", "mine");
    write_file(f.root / foreign_tmp / "audio.wav.tmp", "not ours");
    write_file(f.root / with_audio / tmp, "partial");
    write_file(f.root / with_audio / "audio.wav", "not audio");
    write_file(f.dir / "outside" / tmp, "partial");
    fs::create_directory_symlink(f.dir / "outside", f.root / linked);

    EXPECT_TRUE(tracks_of(f).empty());
    EXPECT_FALSE(fs::exists(f.root / interrupted));
    EXPECT_EQ(names_in(f.root / with_notes), (std::set<std::string>{tmp, "notes.txt"}));
    EXPECT_EQ(names_in(f.root / foreign_tmp), std::set<std::string>{"audio.wav.tmp"});
    EXPECT_EQ(names_in(f.root / with_audio), (std::set<std::string>{tmp, "audio.wav"}));
    EXPECT_TRUE(fs::exists(f.dir / "outside" / tmp));
    EXPECT_TRUE(f.events("library imported orphan tracks").empty());
    EXPECT_TRUE(f.events("library startup recovery failed").empty());
}

// An import that died before its record leaves ".partial" files and perhaps the kept source in
// a folder without a record: the start removes them with the folder.
TEST(LibraryOpening, InterruptedImportLeavesNoFolder) {
    LibraryFixture f;
    const std::string partial_audio = "01hf7yat00aaaaaaaaaaaaaaaa";
    const std::string partial_source = "01hf7yat00bbbbbbbbbbbbbbbb";
    const std::string with_notes = "01hf7yat00cccccccccccccccc";
    const std::string bad_audio = "01hf7yat00dddddddddddddddd";
    write_file(f.root / partial_audio / "original.mp3", "ID3 source");
    write_file(f.root / partial_audio / "audio.wav.partial", "RIFF half");
    write_file(f.root / partial_source / "original.flac.partial", "fLaC half");
    write_file(f.root / with_notes / "original.ogg", "OggS");
    write_file(f.root / with_notes / "notes.txt", "mine");
    write_file(f.root / bad_audio / "original.wav", "RIFF");
    write_file(f.root / bad_audio / "audio.wav", "not audio");

    EXPECT_TRUE(tracks_of(f).empty());
    EXPECT_FALSE(fs::exists(f.root / partial_audio));
    EXPECT_FALSE(fs::exists(f.root / partial_source));
    EXPECT_EQ(names_in(f.root / with_notes), (std::set<std::string>{"original.ogg", "notes.txt"}));
    EXPECT_EQ(names_in(f.root / bad_audio), (std::set<std::string>{"original.wav", "audio.wav"}));
}

// A loose file whose record cannot be added goes back where it was, for the next start.
TEST(LibraryOpening, LooseFileWhoseRecordFailsIsMovedBack) {
    LibraryFixture f;
    write_file(f.root / "take.wav", wav_bytes());
    // The document cannot be written: its temporary name is taken by a folder.
    fs::create_directories(f.root / "library.json.tmp");
    (void)run_awaitable(f.library->store());
    ASSERT_EQ(f.events("library startup recovery failed").size(), 1u);
    EXPECT_EQ(read_file(f.root / "take.wav"), wav_bytes());
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(f.root))
        if (e.is_directory()) folders.insert(e.path().filename().string());
    EXPECT_EQ(folders, std::set<std::string>{"library.json.tmp"});

    fs::remove(f.root / "library.json.tmp");
    f.reopen();
    EXPECT_EQ(tracks_of(f).size(), 1u);
    EXPECT_FALSE(fs::exists(f.root / "take.wav"));
}

TEST(LibraryOpening, FailedDeletionRecoveryIsLoggedAndNotRetried) {
    LibraryFixture f;
    const std::string staged = ".01hf7yat00aaaaaaaaaaaaaaaa.deleting";
    fs::create_directories(f.root / staged);
    write_file(f.root / "library.json", R"({"version":1,"tracks":[{"id":5}]})");
    write_file(f.root / "loose.wav", wav_bytes());

    auto s = run_awaitable(f.library->store());
    const auto failed = f.events("library startup recovery failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::LogLevel::Error);
    EXPECT_EQ(json::stringify(*field_of(failed[0], "code")), "\"unknown\"");
    EXPECT_EQ(failed[0].fields.size(), 1u);
    EXPECT_TRUE(fs::exists(f.root / "loose.wav"));
    EXPECT_TRUE(fs::is_directory(f.root / staged));

    // Repaired meanwhile: the store works, but the recovery waits for the next start.
    write_file(f.root / "library.json", R"({"version":1,"tracks":[]})");
    auto listed = run_awaitable(f.library->list_tracks());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(fs::exists(f.root / "loose.wav"));
    EXPECT_EQ(f.events("library startup recovery failed").size(), 1u);

    f.reopen();
    EXPECT_EQ(run_awaitable(f.library->list_tracks())->size(), 1u);
    EXPECT_FALSE(fs::exists(f.root / "loose.wav"));
}

TEST(LibraryAccess, KnownAuthorizedAndRow) {
    LibraryFixture f;
    write_file(f.root / "a.wav", wav_bytes());
    write_file(f.root / "b.wav", wav_bytes());
    auto tracks = tracks_of(f);
    ASSERT_EQ(tracks.size(), 2u);

    const std::string missing = "01hf7yat00zzzzzzzzzzzzzzzz";
    auto unknown = run_awaitable(f.library->known(missing));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "unknown track " + missing);

    auto known = run_awaitable(f.library->known(tracks[0].id));
    ASSERT_TRUE(known);
    auto authorized = run_awaitable(f.library->authorized(*known));
    ASSERT_OK(authorized);
    EXPECT_EQ(authorized->file_path, (fs::canonical(f.root) / known->id / "audio.wav").string());

    const std::string before = read_file(f.root / "library.json");
    store::TrackRecord foreign = *known;
    foreign.file_path = tracks[1].file_path;
    auto refused = run_awaitable(f.library->authorized(foreign));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "track storage path is outside the library");
    EXPECT_EQ(read_file(f.root / "library.json"), before);

    EXPECT_FALSE(f.library->row(*known).detected);
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 128;
    f.host->facts[known->id] = facts;
    auto row = f.library->row(*known);
    ASSERT_TRUE(row.detected);
    EXPECT_EQ(json::stringify(quarn_json::to_value(*row.detected)), R"({"bpm":128})");
}

TEST(LibraryOpening, TracksRootChoice) {
    EXPECT_EQ(service::choose_tracks_root("/data", nullptr), fs::path("/data/tracks"));
    EXPECT_EQ(service::choose_tracks_root("/data", ""), fs::path("/data/tracks"));
    EXPECT_EQ(service::choose_tracks_root("/data", "/music"), fs::path("/music"));
}

} // namespace

} // namespace service_open_test
