// What a later step relies on reaches the device before that step, so a power cut leaves a
// state the next start understands: checked on the syncs the storage library performs, with
// which files existed at each of them.
#include "import_audio_support.hpp"
#include "support.hpp"

#include "quarn_library/deletion.hpp"
#include "quarn_library/external_analysis.hpp"
#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_library/import_audio/store.hpp"
#include "quarn_library/personas.hpp"
#include "quarn_library/provenance.hpp"
#include "quarn_library/track_attachments.hpp"

#include "quarn_test/expected.hpp"
#include "quarn_test/sync_log.hpp"

namespace durability_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using quarn_test::SyncLog;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";

provenance::GenerationEvidenceInput evidence() {
    provenance::GenerationEvidenceInput e;
    e.job_id = "job-1";
    e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
    e.request = *json::parse(R"({"prompt":"p","durationSec":30,"preset":"default"})");
    e.resolved_synth_text = R"({"seed":1})";
    e.started_at = 1;
    e.finished_at = 2;
    return e;
}

bool starts_with(const fs::path& p, const fs::path& folder, std::string_view prefix) {
    return p.parent_path() == folder && p.filename().string().starts_with(prefix);
}

// The file under a unique temporary, then its folder once it holds the file's name.
void expect_file_then_folder(const SyncLog& log, const fs::path& file) {
    auto staged = log.first([&](const fs::path& p) {
        return starts_with(p, file.parent_path(), file.filename().string() + ".");
    });
    ASSERT_TRUE(staged) << file;
    EXPECT_TRUE(log.at(*staged).existing.empty()) << file;
    auto folder = log.last_of(file.parent_path());
    ASSERT_TRUE(folder) << file;
    EXPECT_GT(*folder, *staged);
    EXPECT_TRUE(log.at(*folder).existing.contains(file)) << file;
}

TEST(Durability, TheProvenanceAndThePreviewAreSyncedWithTheirFolder) {
    TracksFixture f;
    f.make_track(kA, 1);
    const fs::path record = f.root / kA / "generation.json";
    const fs::path preview = f.root / kA / "preview.wav";
    {
        SyncLog log({record});
        ASSERT_OK(run_awaitable(f.library->save_track_generation(kA, evidence())));
        expect_file_then_folder(log, record);
    }
    {
        SyncLog log({preview});
        ASSERT_OK(run_awaitable(f.library->save_track_sibling_output(kA, bytes_of("p"))));
        expect_file_then_folder(log, preview);
    }
    // Nothing of either write is left in the root.
    EXPECT_EQ(names_in(f.root), (std::set<std::string>{kA, "library.json"}));
}

TEST(Durability, TheDeletionMarkerIsSyncedBeforeTheFolderGoes) {
    TracksFixture f;
    f.make_track(kA, 1);
    const fs::path staged = f.staged(kA);
    SyncLog log({staged / std::string(deletion::kMarker), staged});
    ASSERT_OK(run_awaitable(f.library->delete_track(kA)));
    auto marked = log.first_of(staged);
    ASSERT_TRUE(marked);
    EXPECT_EQ(log.at(*marked).existing,
              (std::set<fs::path>{staged, staged / std::string(deletion::kMarker)}));
    // The record's removal (the document and the root) was synced before the marker was made.
    auto document =
        log.first([&](const fs::path& p) { return starts_with(p, f.root, "library.json"); });
    ASSERT_TRUE(document);
    EXPECT_LT(*document, *marked);
    EXPECT_FALSE(fs::exists(staged));
}

// A take's request reaches the device with its folder entry before its audio is written, so the
// take a power cut leaves without a record is adopted with its prompt; the file goes, durably,
// once the record holds it.
TEST(Durability, ATakesRequestIsSyncedBeforeItsAudio) {
    TracksFixture f;
    SyncLog log;
    service::GeneratedTrackRequest r;
    r.prompt = "asked";
    r.preset = "default";
    r.requested_duration_sec = 30;
    const std::string wav = wav_bytes(16);
    auto facts = parse_test_wav(bytes_of(wav));
    auto added = run_awaitable(
        f.library->add_generated_track(r, bytes_of(wav), *facts, service::EngineIdentity{}));
    ASSERT_OK(added);
    const fs::path folder = f.root / added->id;
    auto request =
        log.first([&](const fs::path& p) { return starts_with(p, folder, "request.json."); });
    auto audio = log.first([&](const fs::path& p) { return starts_with(p, folder, "audio.wav."); });
    ASSERT_TRUE(request);
    ASSERT_TRUE(audio);
    auto folder_synced = log.first_of(folder);
    ASSERT_TRUE(folder_synced);
    EXPECT_LT(*request, *folder_synced);
    EXPECT_LT(*folder_synced, *audio);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"audio.wav"});
    // Its removal reached the device as well: a power cut cannot bring it back beside the record.
    auto last = log.last_of(folder);
    ASSERT_TRUE(last);
    EXPECT_FALSE(log.at(*last).listing.contains("request.json"));
}

// A render's file handed over as a take's audio is synced where it lies and moved, not copied,
// into the new folder, which is synced holding it before the record is written; where there is
// nothing to move, the bytes are written as for any take.
TEST(Durability, AHandedOverAudioFileIsMovedAndOnDiskInItsFolderBeforeTheRecord) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        TracksFixture f;
        f.make_track(kA, 1);
        const fs::path held = f.root / kA / ".key-tempo-1.wav";
        const std::string wav = wav_bytes(16);
        std::optional<ino_t> held_inode;
        if (present) {
            write_file(held, wav);
            struct stat st {};
            ASSERT_EQ(::lstat(held.c_str(), &st), 0);
            held_inode = st.st_ino;
        }
        SyncLog log;
        service::GeneratedTrackRequest r;
        r.prompt = "asked";
        r.preset = "key-tempo";
        r.requested_duration_sec = 30;
        auto facts = parse_test_wav(bytes_of(wav));
        auto added = run_awaitable(f.library->add_generated_track(r, bytes_of(wav), *facts,
                                                                  service::EngineIdentity{}, held));
        ASSERT_OK(added);
        const fs::path folder = f.root / added->id;
        const fs::path audio = folder / "audio.wav";
        EXPECT_EQ(read_file(audio), wav);
        EXPECT_FALSE(fs::exists(held));
        EXPECT_EQ(names_in(folder), std::set<std::string>{"audio.wav"});
        struct stat now {};
        ASSERT_EQ(::lstat(audio.c_str(), &now), 0);
        if (held_inode) {
            EXPECT_EQ(now.st_ino, *held_inode) << "the file was copied, not moved";
        }

        auto record =
            log.first([&](const fs::path& p) { return starts_with(p, f.root, "library.json."); });
        ASSERT_TRUE(record);
        std::optional<std::size_t> file_synced, folder_synced;
        for (std::size_t i = 0; i < *record; ++i) {
            const auto e = log.at(i);
            if (e.inode == now.st_ino && !file_synced) file_synced = i;
            auto name = e.listing.find("audio.wav");
            if (e.path == folder && name != e.listing.end() && name->second == now.st_ino &&
                file_synced)
                folder_synced = i;
        }
        EXPECT_TRUE(file_synced) << "the audio was not synced before its record";
        EXPECT_TRUE(folder_synced)
            << "the folder was not synced holding the audio before its record";
        if (present && file_synced) {
            EXPECT_EQ(log.at(*file_synced).path, held) << "not synced where it lay";
        }
    }
}

// A staged folder without a marker goes at start on the word of the document alone: the document
// and the root are synced first, so a power cut cannot bring the record back without its folder.
TEST(Durability, AnUnmarkedFolderGoesAtStartOnlyAfterTheDocumentIsSynced) {
    TracksFixture f;
    f.make_track(kA, 1);
    const std::string gone = "01hf7yat00bbbbbbbbbbbbbbbb";
    const fs::path staged = f.staged(gone);
    write_file(staged / "audio.wav", wav_bytes());
    SyncLog log({staged});
    f.reopen();
    run_awaitable(f.library->store());
    EXPECT_FALSE(fs::exists(staged));
    auto document = log.first_of(f.root / "library.json");
    ASSERT_TRUE(document);
    EXPECT_TRUE(log.at(*document).existing.contains(staged));
    auto root = log.first_of(f.root);
    ASSERT_TRUE(root);
    EXPECT_GT(*root, *document);
    EXPECT_TRUE(log.at(*root).existing.contains(staged));
}

// A save killed after its record's rename, before the root's sync, leaves the record in the
// kernel only and the take's request in its folder. The start removes the request on the word of
// that record: the document and the root reach the device first, so a power cut cannot leave the
// take with neither (it would be adopted as an import, its prompt lost).
TEST(Durability, ARecordedTakesRequestGoesAtStartOnlyAfterTheDocumentIsSynced) {
    TracksFixture f;
    f.make_track(kA, 1);
    const fs::path folder = f.root / kA;
    write_file(folder / "request.json", R"({"prompt":"prompt of )" + kA + R"("})");
    SyncLog log({folder / "request.json"});
    f.reopen();
    run_awaitable(f.library->store());
    EXPECT_FALSE(fs::exists(folder / "request.json"));
    auto removed = log.first_of(folder);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(log.at(*removed).existing.empty());
    auto document = log.first_of(f.root / "library.json");
    ASSERT_TRUE(document) << "the document was not synced before the request went";
    EXPECT_LT(*document, *removed);
    auto root = log.first_of(f.root);
    ASSERT_TRUE(root);
    EXPECT_GT(*root, *document);
    EXPECT_LT(*root, *removed);
    EXPECT_TRUE(log.at(*root).listing.contains("library.json"));
}

// Emptying the trash proves the records' removal with one batch marker, synced with the root
// after the document and before the first staged folder goes.
TEST(Durability, TheBatchMarkerIsSyncedBeforeTheFoldersGo) {
    TracksFixture f;
    const std::string b = "01hf7yat00bbbbbbbbbbbbbbbb";
    for (const auto& id : {kA, b}) {
        f.make_track(id, 1);
        ASSERT_OK(run_awaitable(f.library->trash_track(id)));
    }
    SyncLog log({f.staged(kA), f.staged(b)});
    auto confirm = run_awaitable(f.library->empty_trash_confirm());
    ASSERT_TRUE(confirm);
    auto emptied = run_awaitable(f.library->empty_trash(confirm->token));
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->removed, 2u);
    auto document =
        log.first([&](const fs::path& p) { return starts_with(p, f.root, "library.json"); });
    auto marker = log.first([&](const fs::path& p) {
        return p.parent_path() == f.root && deletion::is_batch_marker(p.filename().native());
    });
    ASSERT_TRUE(document && marker);
    EXPECT_LT(*document, *marker);
    EXPECT_EQ(log.at(*marker).existing, (std::set<fs::path>{f.staged(kA), f.staged(b)}));
    // The root, holding the marker's name, is synced next, the folders still all there; no
    // folder gets a marker of its own.
    ASSERT_LT(*marker + 1, log.entries().size());
    EXPECT_EQ(log.at(*marker + 1).path, f.root);
    EXPECT_EQ(log.at(*marker + 1).existing, (std::set<fs::path>{f.staged(kA), f.staged(b)}));
    EXPECT_FALSE(log.first_of(f.staged(kA)));
    EXPECT_FALSE(log.first_of(f.staged(b)));
    // Nothing of the batch is left.
    EXPECT_EQ(names_in(f.root), (std::set<std::string>{"library.json"}));
}

TEST(Durability, AnAdoptedWavIsInItsSyncedFolderBeforeItsRecordIsWritten) {
    LibraryFixture f;
    write_file(f.root / "loose.wav", wav_bytes());
    SyncLog log;
    auto s = run_awaitable(f.library->store());
    auto tracks = run_awaitable(s->list());
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 1u);
    const std::string id = (*tracks)[0].id;
    auto folder = log.first_of(f.root / id);
    auto root = log.first_of(f.root);
    auto document =
        log.first([&](const fs::path& p) { return starts_with(p, f.root, "library.json"); });
    ASSERT_TRUE(folder && root && document);
    EXPECT_LT(*folder, *document);
    EXPECT_LT(*root, *document);
}

// The stores beside the track library, over the same temporary folder.
struct StoresFixture : TracksFixture {
    personas::store::PersonaStore personas{root / "personas", log, [] { return 1700000000000; }};
    external_analysis::ExternalAnalysisStore external =
        external_analysis::ExternalAnalysisStore::for_profile(dir / "data");
    track_attachments::TrackAttachmentStore attachments =
        track_attachments::TrackAttachmentStore::for_profile(dir / "profile");
    std::string id; // what a case's preparation made

    std::string make_persona() {
        personas::PersonaDraft d;
        d.name = "Night";
        d.source_track_id = kA;
        d.recipe.engine = "vx.quarn.engine.acestep";
        d.recipe.model = "turbo";
        d.recipe.seed = 42;
        d.recipe.prompt = "dream pop";
        d.clip_source = root / kA / "audio.wav";
        auto made = run_awaitable(personas.create_from_take(d));
        EXPECT_TRUE(made) << made.error().display();
        return made ? made->id : std::string();
    }
};

// A new persona is a folder of kept files: the clip and the document are synced, the folder is
// synced holding both, and once it has its name the personas folder is synced, all before the
// call returns. Its removal is synced the same way, so it does not come back.
TEST(Durability, APersonaFolderIsWholeOnDiskBeforeItIsCreatedAndGoneWhenDeleted) {
    StoresFixture f;
    f.make_track(kA, 1);
    const fs::path root = f.root / "personas";
    std::string id;
    {
        SyncLog log;
        id = f.make_persona();
        ASSERT_FALSE(id.empty());
        const auto entries = log.entries();
        EXPECT_TRUE(quarn_test::folder_synced_before(log, root / id, entries.size()));
        struct stat st {};
        ASSERT_EQ(::lstat((root / id).c_str(), &st), 0);
        const bool named = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            auto held = e.listing.find(id);
            return e.path == root && held != e.listing.end() && held->second == st.st_ino;
        });
        EXPECT_TRUE(named) << "the personas folder was not synced holding " << id;
    }
    {
        SyncLog log;
        ASSERT_OK(run_awaitable(f.personas.delete_persona(id)));
        const auto entries = log.entries();
        const bool gone = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.path == root && !e.listing.contains(id);
        });
        EXPECT_TRUE(gone) << "the personas folder was not synced without " << id;
    }
}

// An imported take is a folder of kept files: "audio.wav" synced, the folder synced holding it,
// and the tracks root synced holding the folder, before the record naming it is written.
TEST(Durability, AnImportedTakeIsWholeOnDiskBeforeItsRecordIsWritten) {
    TracksFixture f;
    const fs::path source = f.dir / "Take.wav";
    write_file(source, wav_bytes());
    SyncLog log;
    auto imported = run_awaitable(
        f.library->import_audio(source, import_audio::RightsConfirmation{true, 1700000000123.0}));
    ASSERT_TRUE(imported) << imported.error().display();
    const fs::path folder = f.root / imported->id;
    auto record =
        log.first([&](const fs::path& p) { return starts_with(p, f.root, "library.json."); });
    ASSERT_TRUE(record);
    EXPECT_TRUE(quarn_test::folder_synced_before(log, folder, *record));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    bool named = false;
    for (std::size_t i = 0; i < *record; ++i) {
        const auto e = log.at(i);
        auto held = e.listing.find(imported->id);
        named = named || (e.path == f.root && held != e.listing.end() && held->second == st.st_ino);
    }
    EXPECT_TRUE(named) << "the tracks root was not synced holding the take before its record";
}

// A decoded take keeps two files: the kept source and the WAV the decoder wrote, each synced
// under its own name before the folder holding both is synced, and all of it before the record.
TEST(Durability, ADecodedTakeIsWholeOnDiskBeforeItsRecordIsWritten) {
    QUARN_NEED_TOOLS("sox", "flac");
    TracksFixture f;
    const auto wav =
        audio::tone(f.dir.path(), "src.wav", "0.5", {"-r", "44100", "-c", "2", "-b", "16"});
    const fs::path source = f.dir / "Take.flac";
    ASSERT_TRUE(audio::run_tool({"flac", "-s", "-f", "-o", source.string(), wav.string()}));
    SyncLog log;
    auto imported = run_awaitable(
        f.library->import_audio(source, import_audio::RightsConfirmation{true, 1700000000123.0}));
    ASSERT_TRUE(imported) << imported.error().display();
    const fs::path folder = f.root / imported->id;
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"audio.wav", "original.flac"}));
    auto record =
        log.first([&](const fs::path& p) { return starts_with(p, f.root, "library.json."); });
    ASSERT_TRUE(record);
    EXPECT_TRUE(quarn_test::folder_synced_before(log, folder, *record));
    for (const char* name : {"audio.wav", "original.flac"}) {
        auto staged = log.first([&](const fs::path& p) {
            return p ==
                   folder / (std::string(name) + std::string(import_audio::store::kPartialSuffix));
        });
        ASSERT_TRUE(staged) << name << " was not synced under its staging name";
        EXPECT_LT(*staged, *record);
    }
    // What the decoder wrote is the stored audio, with its header: not an empty or partial file.
    const std::string audio = read_file(folder / "audio.wav");
    EXPECT_EQ(audio.substr(0, 4), "RIFF");
    EXPECT_EQ(audio.size(), 44u + 22050u * 4);
}

// Writes of the library's side documents that died between staging and rename leave fixed-name
// temporaries in the tracks root: the next start removes each of them, and only them.
TEST(Durability, TheStartSweepsTheTemporariesOfEveryDocumentInTheRoot) {
    LibraryFixture f;
    fs::create_directories(f.root);
    const std::vector<std::string> stale{"library.json.tmp", "playlists.json.tmp",
                                         "workspaces.json.tmp",
                                         "library.json.0b7e5c2a-1111-4222-8333-444455556666.tmp"};
    for (const auto& name : stale)
        write_file(f.root / name, "{ half");
    write_file(f.root / "notes.tmp", "the user's");
    run_awaitable(f.library->store());
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(f.root / name)) << name;
    EXPECT_TRUE(fs::exists(f.root / "notes.tmp"));
}

} // namespace

} // namespace durability_test
