// What a later step relies on reaches the device before that step, so a power cut leaves a
// state the next start understands: checked on the syncs the storage library performs, with
// which files existed at each of them.
#include "support.hpp"

#include "quarn_library/deletion.hpp"
#include "quarn_library/provenance.hpp"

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

} // namespace

} // namespace durability_test
