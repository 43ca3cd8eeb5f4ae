#include "support.hpp"

#include "quarn_library/deletion.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/expected.hpp"

#include <fcntl.h>

namespace deletion_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using deletion::RecoveryCounts;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";
const std::string kSha(64, 'e');

// The process dies: nothing after this point of the deletion runs.
struct PowerCut {};

enum class Step { Move, RemoveRecord, Mark, Discard };

// The library's own deletion host, with the process dying just before a chosen step.
class CrashingHost final : public deletion::DeletionHost {
public:
    CrashingHost(deletion::DeletionHost& inner, Step crash_at, int crash_on = 1)
        : inner_(inner), crash_at_(crash_at), crash_on_(crash_on) {}
    error::Task<error::Unit> remove_record() override {
        hit(Step::RemoveRecord);
        co_return co_await inner_.remove_record();
    }
    error::Task<deletion::Removal> remove_records(std::vector<std::string> ids,
                                                  bool only_trashed) override {
        hit(Step::RemoveRecord);
        co_return co_await inner_.remove_records(std::move(ids), only_trashed);
    }
    error::Task<bool> has_record(std::string id) override {
        co_return co_await inner_.has_record(std::move(id));
    }
    boost::asio::awaitable<bool> discard_staged(fs::path staged) override {
        hit(Step::Discard);
        co_return co_await inner_.discard_staged(std::move(staged));
    }
    boost::asio::awaitable<std::expected<void, error::IoError>> move_dir(fs::path from,
                                                                         fs::path to) override {
        hit(Step::Move);
        co_return co_await inner_.move_dir(std::move(from), std::move(to));
    }
    boost::asio::awaitable<std::expected<void, error::IoError>>
    mark_committed(fs::path staged) override {
        hit(Step::Mark);
        co_return co_await inner_.mark_committed(std::move(staged));
    }

private:
    void hit(Step step) {
        if (step == crash_at_ && ++seen_ == crash_on_) throw PowerCut{};
    }
    deletion::DeletionHost& inner_;
    Step crash_at_;
    int crash_on_;
    int seen_ = 0;
};

// A host whose file steps fail with a chosen error; the document steps are the library's.
class FailingHost final : public deletion::DeletionHost {
public:
    explicit FailingHost(deletion::DeletionHost& inner) : inner_(inner) {}
    error::Task<error::Unit> remove_record() override { co_return co_await inner_.remove_record(); }
    error::Task<deletion::Removal> remove_records(std::vector<std::string> ids, bool t) override {
        co_return co_await inner_.remove_records(std::move(ids), t);
    }
    error::Task<bool> has_record(std::string id) override {
        co_return co_await inner_.has_record(std::move(id));
    }
    boost::asio::awaitable<bool> discard_staged(fs::path staged) override {
        if (keep_staged) co_return false;
        co_return co_await inner_.discard_staged(std::move(staged));
    }
    boost::asio::awaitable<std::expected<void, error::IoError>> move_dir(fs::path from,
                                                                         fs::path to) override {
        if (move_error) co_return std::unexpected(error::IoError::from_errno(move_error));
        co_return co_await inner_.move_dir(std::move(from), std::move(to));
    }
    int move_error = 0;
    bool keep_staged = false;

private:
    deletion::DeletionHost& inner_;
};

struct DeletionFixture : LibraryFixture {
    DeletionFixture() {
        // Opened before the folders exist: the start-up recovery would adopt them as orphans.
        run_awaitable(library->store());
        for (const auto& id : {kA, kB, kC})
            write_file(root / id / "audio.wav", wav_bytes());
        write_file(root / kA / "generation.json", "{}");
        add(kA, std::nullopt);
        add(kB, kA);
        add(kC, kA);
    }
    void add(const std::string& id, std::optional<std::string> parent) {
        store::NewTrack t;
        t.id = id;
        t.prompt = id;
        t.file_path = (root / id / "audio.wav").string();
        t.format = "wav";
        if (parent) t.lineage = lineage::TrackLineage{*parent, "cover", {}, {}, kSha, {}, false};
        auto s = run_awaitable(library->store());
        auto r = run_awaitable(s->add(t));
        ASSERT_OK(r);
    }
    std::optional<store::TrackRecord> get(const std::string& id) {
        auto s = run_awaitable(library->store());
        auto r = run_awaitable(s->get(id));
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    fs::path staged(const std::string& id) const { return root / ("." + id + ".deleting"); }
    // The commit of one deletion through `host`, which may die part way.
    bool commit(deletion::DeletionHost& host, const std::string& id) {
        try {
            auto r = run_awaitable(deletion::commit_track_deletion(host, root / id, staged(id)));
            EXPECT_OK(r);
            return true;
        } catch (const PowerCut&) {
            return false;
        }
    }
    RecoveryCounts counts_logged() {
        RecoveryCounts c;
        auto events = this->events("library deletion recovery completed");
        if (events.empty()) return c;
        EXPECT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, log::kDeletionTarget);
        c.restored =
            static_cast<std::uint32_t>(field_of(events[0], "restored")->to_number<std::uint64_t>());
        c.discarded = static_cast<std::uint32_t>(
            field_of(events[0], "discarded")->to_number<std::uint64_t>());
        c.retained =
            static_cast<std::uint32_t>(field_of(events[0], "retained")->to_number<std::uint64_t>());
        return c;
    }
};

TEST(StagedDeletionNames, StagedNames) {
    auto staged = deletion::staged_track_directory("/t", kA);
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, fs::path("/t/." + kA + ".deleting"));
    auto bad = deletion::staged_track_directory("/t", "../x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "track identity is invalid");
    EXPECT_EQ(deletion::staged_id("." + kA + ".deleting"), kA);
    for (std::string name :
         {std::string(".deleting"), "." + kA, kA + ".deleting", std::string(".x.deleting"),
          "." + kA + "x.deleting", ".." + kA + ".deleting"})
        EXPECT_FALSE(deletion::staged_id(name)) << name;
}

TEST(StagedDeletionCodes, ShortCodes) {
    struct Case {
        int err;
        const char* code;
    } cases[] = {{ENOENT, "ENOENT"},       {EACCES, "EACCES"},   {EPERM, "EACCES"},
                 {EEXIST, "EEXIST"},       {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},
                 {ENOTEMPTY, "ENOTEMPTY"}, {EROFS, "EROFS"},     {EINVAL, "EINVAL"},
                 {ETIMEDOUT, "ETIMEDOUT"}, {ENOSPC, "ENOSPC"},   {EBUSY, "EBUSY"},
                 {EXDEV, "EXDEV"},         {EINTR, "EINTR"},     {EIO, "unknown"}};
    for (const auto& c : cases)
        EXPECT_EQ(deletion::io_code(error::IoError::from_errno(c.err)), c.code) << c.err;
    EXPECT_EQ(deletion::error_code(error::LibraryError(error::IoError::from_errno(EXDEV))),
              "EXDEV");
    EXPECT_EQ(deletion::error_code(error::LibraryError::msg("x")), "unknown");
    EXPECT_EQ(
        deletion::error_code(error::LibraryError::caused("x", error::IoError::from_errno(EXDEV))),
        "unknown");
}

TEST(StagedDeletion, DeleteTrackRemovesFolderAndRecordAndTellsDerivatives) {
    DeletionFixture f;
    auto external = std::make_shared<FakeExternal>();
    f.library->with_external_analysis(external);
    // C already knows its parent is gone: it keeps its time.
    {
        auto s = run_awaitable(f.library->store());
        auto changed = run_awaitable(s->mutate<error::Unit>(
            [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
                for (auto& t : doc.tracks)
                    if (t.id == kC) t.lineage->parent_removed = true;
                return store::Change<error::Unit>{};
            }));
        ASSERT_TRUE(changed);
    }
    const double c_updated = f.get(kC)->updated_at.value();
    f.clock_ms += 5000;
    auto r = run_awaitable(f.library->delete_track(kA));
    ASSERT_OK(r);
    EXPECT_FALSE(f.get(kA));
    EXPECT_FALSE(fs::exists(f.root / kA));
    EXPECT_FALSE(fs::exists(f.staged(kA)));
    const auto b = f.get(kB);
    EXPECT_TRUE(b->lineage->parent_removed);
    EXPECT_EQ(b->updated_at.value(), f.clock_ms);
    EXPECT_EQ(f.get(kC)->updated_at.value(), c_updated);
    EXPECT_EQ(f.analysis->cancelled, std::vector<std::string>{kA});
    EXPECT_EQ(f.analysis->released, std::vector<std::string>{kA});
    EXPECT_TRUE(f.analysis->held.empty());
    EXPECT_EQ(f.host->cancelled, std::vector<std::string>{kA});
    EXPECT_EQ(external->forgotten, std::vector<std::string>{kA});
    ASSERT_EQ(f.host->trash_requests.size(), 1u);
    EXPECT_EQ(f.host->trash_requests[0], f.staged(kA));
    // Deleting an unknown track succeeds and does nothing.
    EXPECT_TRUE(run_awaitable(f.library->delete_track(kA)));
}

TEST(StagedDeletion, TrackWithoutFolderLosesOnlyItsRecord) {
    DeletionFixture f;
    fs::remove_all(f.root / kA);
    ASSERT_TRUE(run_awaitable(f.library->delete_track(kA)));
    EXPECT_FALSE(f.get(kA));
    EXPECT_TRUE(f.get(kB)->lineage->parent_removed);
    EXPECT_TRUE(f.host->trash_requests.empty());
}

TEST(StagedDeletion, FolderThatCannotBeStagedLeavesEverythingInPlace) {
    DeletionFixture f;
    // A leftover staged folder of the same track blocks the rename (ENOTEMPTY).
    write_file(f.staged(kA) / "leftover", "x");
    const std::string before = read_file(f.root / "library.json");
    auto r = run_awaitable(f.library->delete_track(kA));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "track could not be deleted safely");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->display(), std::strerror(ENOTEMPTY));
    EXPECT_EQ(read_file(f.root / "library.json"), before);
    EXPECT_TRUE(fs::exists(f.root / kA / "audio.wav"));
    const auto warned = f.events("track deletion failed safely");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::LogLevel::Warn);
    EXPECT_EQ(json::stringify(*field_of(warned[0], "trackId")), "\"" + kA + "\"");
    EXPECT_EQ(json::stringify(*field_of(warned[0], "code")), "\"ENOTEMPTY\"");
    EXPECT_EQ(f.analysis->released, std::vector<std::string>{kA});
}

TEST(StagedDeletion, PermissionDeniedRenameIsReportedWithItsCode) {
    DeletionFixture f;
    service::Deleting inner(*f.library, kA);
    FailingHost host(inner);
    host.move_error = EACCES;
    auto r = run_awaitable(deletion::commit_track_deletion(host, f.root / kA, f.staged(kA)));
    ASSERT_FALSE(r);
    EXPECT_EQ(deletion::error_code(r.error()), "EACCES");
    EXPECT_TRUE(f.get(kA));
    EXPECT_TRUE(fs::exists(f.root / kA));
}

TEST(StagedDeletion, FailedDocumentWritePutsTheFolderBack) {
    DeletionFixture f;
    // The document's temporary name is taken by a folder: the rewrite fails (EISDIR).
    fs::create_directories(f.root / "library.json.tmp");
    auto r = run_awaitable(f.library->delete_track(kA));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "track could not be deleted safely");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(deletion::error_code(*r.error().source()), "EISDIR");
    EXPECT_TRUE(fs::exists(f.root / kA / "audio.wav"));
    EXPECT_FALSE(fs::exists(f.staged(kA)));
    EXPECT_TRUE(f.get(kA));
    EXPECT_EQ(json::stringify(*field_of(f.events("track deletion failed safely").at(0), "code")),
              "\"EISDIR\"");
}

TEST(StagedDeletion, StagedFolderThatCannotBeDiscardedWaitsForTheNextStart) {
    DeletionFixture f;
    service::Deleting inner(*f.library, kA);
    FailingHost host(inner);
    host.keep_staged = true;
    ASSERT_TRUE(run_awaitable(deletion::commit_track_deletion(host, f.root / kA, f.staged(kA))));
    EXPECT_FALSE(f.get(kA));
    EXPECT_TRUE(fs::is_regular_file(f.staged(kA) / ".metadata-removed"));
    EXPECT_EQ(read_file(f.staged(kA) / ".metadata-removed"), "");
    f.reopen();
    run_awaitable(f.library->store());
    EXPECT_EQ(f.counts_logged(), (RecoveryCounts{0, 1, 0}));
    EXPECT_FALSE(fs::exists(f.staged(kA)));
}

TEST(StagedDeletion, CommitGuardsItsInputs) {
    DeletionFixture f;
    service::Deleting host(*f.library, kA);
    auto r = run_awaitable(deletion::commit_track_deletion(host, f.root / kA, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "staged track directory is required");
    EXPECT_TRUE(f.get(kA));
}

// Each state an interrupted deletion can leave, and what the next start makes of it.
TEST(StagedDeletionCrash, EveryInterruptionIsRecovered) {
    struct Case {
        Step crash;
        RecoveryCounts counts;
        bool record_after;
        bool folder_after; // the track folder back in place
        bool staged_after;
    } cases[] = {
        {Step::Move, {0, 0, 0}, true, true, false},
        {Step::RemoveRecord, {1, 0, 0}, true, true, false},
        // Died before the marker: the document read at the start proves the record is gone.
        {Step::Mark, {0, 1, 0}, false, false, false},
        {Step::Discard, {0, 1, 0}, false, false, false},
    };
    for (const auto& c : cases) {
        DeletionFixture f;
        service::Deleting inner(*f.library, kA);
        CrashingHost host(inner, c.crash);
        ASSERT_FALSE(f.commit(host, kA));

        f.reopen();
        run_awaitable(f.library->store());
        const int step = static_cast<int>(c.crash);
        EXPECT_EQ(f.counts_logged(), c.counts) << step;
        EXPECT_EQ(f.get(kA).has_value(), c.record_after) << step;
        EXPECT_EQ(fs::exists(f.root / kA / "audio.wav"), c.folder_after) << step;
        EXPECT_EQ(fs::exists(f.staged(kA)), c.staged_after) << step;
        if (c.folder_after) {
            EXPECT_EQ(read_file(f.root / kA / "generation.json"), "{}") << step;
        }
        // Nothing logged when there was nothing to recover.
        if (c.counts == RecoveryCounts{}) {
            EXPECT_TRUE(f.events("library deletion recovery completed").empty());
        }
        // The library is usable afterwards, and the track can be deleted (again).
        EXPECT_TRUE(run_awaitable(f.library->delete_track(kA))) << step;
    }
}

TEST(StagedDeletionCrash, CompletedDeletionLeavesNothingToRecover) {
    DeletionFixture f;
    service::Deleting inner(*f.library, kA);
    ASSERT_TRUE(f.commit(inner, kA));
    f.reopen();
    run_awaitable(f.library->store());
    EXPECT_TRUE(f.events("library deletion recovery completed").empty());
    EXPECT_FALSE(f.get(kA));
}

TEST(StagedDeletionRecovery, WhatTheStartFinds) {
    DeletionFixture f;
    // B: staged while its record is still there.
    fs::rename(f.root / kB, f.staged(kB));
    // A record-less staged folder with its marker, one without, one whose marker is a folder, one
    // whose marker is a link, and a link named like a staged folder.
    const std::string d = "01hf7yat00dddddddddddddddd", e = "01hf7yat00eeeeeeeeeeeeeeee",
                      g = "01hf7yat00gggggggggggggggg", h = "01hf7yat00hhhhhhhhhhhhhhhh",
                      k = "01hf7yat00kkkkkkkkkkkkkkkk";
    write_file(f.staged(d) / ".metadata-removed", "");
    write_file(f.staged(d) / "audio.wav", "x");
    write_file(f.staged(e) / "audio.wav", "x");
    fs::create_directories(f.staged(g) / ".metadata-removed");
    write_file(f.dir / "marker", "");
    fs::create_directories(f.staged(h));
    fs::create_symlink(f.dir / "marker", f.staged(h) / ".metadata-removed");
    fs::create_directories(f.dir / "elsewhere");
    write_file(f.dir / "elsewhere" / ".metadata-removed", "");
    fs::create_directory_symlink(f.dir / "elsewhere", f.staged(k));
    // Names that are not staged names are left alone.
    fs::create_directories(f.root / ".deleting");
    fs::create_directories(f.root / ".not-an-id.deleting");

    f.reopen();
    run_awaitable(f.library->store());
    // The document was read whole: every record-less staged folder goes, marked or not, and
    // what a link inside one points at stays. A link named like a staged folder is not ours.
    EXPECT_EQ(f.counts_logged(), (RecoveryCounts{1, 4, 1}));
    EXPECT_TRUE(fs::exists(f.root / kB / "audio.wav"));
    EXPECT_FALSE(fs::exists(f.staged(kB)));
    for (const auto& id : {d, e, g, h})
        EXPECT_FALSE(fs::exists(f.staged(id))) << id;
    EXPECT_TRUE(fs::exists(f.dir / "marker"));
    EXPECT_TRUE(fs::is_symlink(f.staged(k)));
    EXPECT_TRUE(fs::exists(f.dir / "elsewhere" / ".metadata-removed"));
    EXPECT_TRUE(fs::exists(f.root / ".deleting"));
    EXPECT_TRUE(fs::exists(f.root / ".not-an-id.deleting"));
}

// A batch proves its records' removal with one marker in the root: what the start makes of
// the folders it lists, and of markers that are damaged or not what they seem.
TEST(StagedDeletionRecovery, ABatchMarkerProvesTheFoldersItLists) {
    DeletionFixture f;
    const std::string d = "01hf7yat00dddddddddddddddd", e = "01hf7yat00eeeeeeeeeeeeeeee",
                      g = "01hf7yat00gggggggggggggggg", h = "01hf7yat00hhhhhhhhhhhhhhhh",
                      k = "01hf7yat00kkkkkkkkkkkkkkkk", m = "01hf7yat00mmmmmmmmmmmmmmmm";
    auto marker = [&f](std::string_view uuid) {
        return f.root / (std::string(deletion::kBatchMarkerPrefix) + std::string(uuid));
    };
    // d and e: record gone, no marker of their own, listed; d's removal was cut short. B is
    // listed too but its record is there: it goes back. The whole batch is done afterwards.
    fs::rename(f.root / kB, f.staged(kB));
    write_file(f.staged(d) / "audio.wav", "x");
    fs::create_directories(f.staged(e));
    const fs::path done = marker("00000000-0000-4000-8000-000000000001");
    write_file(done, d + "\n" + kB + "\n" + e + "\nnot an id\n");
    // g is listed by a marker cut short in the middle of its last line: not proven.
    write_file(f.staged(g) / "audio.wav", "x");
    const fs::path torn = marker("00000000-0000-4000-8000-000000000002");
    write_file(torn, h + "\n" + g.substr(0, 20));
    // A link named like a marker, and a folder, prove nothing; neither does a misnamed marker.
    write_file(f.staged(k) / "audio.wav", "x");
    write_file(f.dir / "listing", k + "\n");
    const fs::path linked = marker("00000000-0000-4000-8000-000000000003");
    fs::create_symlink(f.dir / "listing", linked);
    fs::create_directories(marker("00000000-0000-4000-8000-000000000004"));
    write_file(f.staged(m) / "audio.wav", "x");
    write_file(f.root / (std::string(deletion::kBatchMarkerPrefix) + "x"), m + "\n");

    f.reopen();
    run_awaitable(f.library->store());
    // The document read at the start proves the removals the markers do not.
    EXPECT_EQ(f.counts_logged(), (RecoveryCounts{1, 5, 0}));
    EXPECT_TRUE(fs::exists(f.root / kB / "audio.wav"));
    for (const auto& id : {kB, d, e, g, k, m})
        EXPECT_FALSE(fs::exists(f.staged(id))) << id;
    // The finished batch's marker is gone; the torn one lists nothing left but h, which has no
    // staged folder, so it goes too. What is not a marker of ours stays.
    EXPECT_FALSE(fs::exists(done));
    EXPECT_FALSE(fs::exists(torn));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(f.dir / "listing"));
}

// With no library document (missing, or set aside as damaged) a missing record proves nothing:
// only a marker lets a staged folder go; the others stay for the user.
TEST(StagedDeletionRecovery, WithoutADocumentOnlyMarkersProveARemoval) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        LibraryFixture f;
        const std::string d = "01hf7yat00dddddddddddddddd", e = "01hf7yat00eeeeeeeeeeeeeeee",
                          g = "01hf7yat00gggggggggggggggg", k = "01hf7yat00kkkkkkkkkkkkkkkk";
        auto staged = [&f](const std::string& id) { return f.root / ("." + id + ".deleting"); };
        write_file(staged(d) / ".metadata-removed", "");
        write_file(staged(d) / "audio.wav", "x");
        write_file(staged(e) / "audio.wav", "x");
        write_file(staged(g) / "audio.wav", "x");
        write_file(staged(k) / "audio.wav", "x");
        // e is listed by a whole batch line, g only by a line cut short.
        write_file(f.root / (std::string(deletion::kBatchMarkerPrefix) +
                             "00000000-0000-4000-8000-000000000001"),
                   e + "\n" + g.substr(0, 20));
        if (damaged) write_file(f.root / "library.json", "not a library");
        f.reopen();
        run_awaitable(f.library->store());
        auto events = f.events("library deletion recovery completed");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(field_of(events[0], "discarded")->to_number<std::uint64_t>(), 2u);
        EXPECT_EQ(field_of(events[0], "retained")->to_number<std::uint64_t>(), 2u);
        EXPECT_FALSE(fs::exists(staged(d)));
        EXPECT_FALSE(fs::exists(staged(e)));
        EXPECT_EQ(read_file(staged(g) / "audio.wav"), "x");
        EXPECT_EQ(read_file(staged(k) / "audio.wav"), "x");
    }
}

// A batch marker stays while a folder it lists is left, so a later start can still finish it.
TEST(StagedDeletionRecovery, ABatchMarkerStaysWhileItsFoldersDo) {
    DeletionFixture f;
    const std::string d = "01hf7yat00dddddddddddddddd", e = "01hf7yat00eeeeeeeeeeeeeeee";
    write_file(f.staged(d) / "audio.wav", "x");
    // e's staged name is taken by a file: it cannot be discarded as a folder.
    write_file(f.staged(e), "not a folder");
    const fs::path listing = f.root / (std::string(deletion::kBatchMarkerPrefix) +
                                       "00000000-0000-4000-8000-000000000001");
    write_file(listing, d + "\n" + e + "\n");
    f.reopen();
    run_awaitable(f.library->store());
    EXPECT_EQ(f.counts_logged(), (RecoveryCounts{0, 1, 1}));
    EXPECT_FALSE(fs::exists(f.staged(d)));
    EXPECT_EQ(read_file(listing), d + "\n" + e + "\n");
}

TEST(StagedDeletionBatchMarker, WrittenAndReadBack) {
    LibraryFixture f;
    fs::create_directories(f.root);
    const std::vector<std::string> ids{kA, kB};
    auto written = deletion::write_batch_marker_blocking(f.root, ids);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->parent_path(), f.root);
    EXPECT_TRUE(deletion::is_batch_marker(written->filename().native()));
    EXPECT_EQ(read_file(*written), kA + "\n" + kB + "\n");
    auto read = deletion::read_batch_marker_blocking(*written);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, ids);
    // Each batch has a marker of its own.
    auto second = deletion::write_batch_marker_blocking(f.root, ids);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *written);
    for (std::string_view name : {".metadata-removed-", ".metadata-removed",
                                  ".metadata-removed-00000000-0000-4000-8000-00000000000",
                                  "x.metadata-removed-00000000-0000-4000-8000-000000000001"})
        EXPECT_FALSE(deletion::is_batch_marker(name)) << name;
    auto missing = deletion::write_batch_marker_blocking(f.dir / "none", ids);
    ASSERT_FALSE(missing);
    EXPECT_EQ(deletion::io_code(missing.error()), "ENOENT");
}

TEST(StagedDeletionRecovery, UnlistableRootFailsTheRecovery) {
    LibraryFixture f;
    write_file(f.root, "a file where the tracks root belongs");
    service::Deleting host(*f.library, "");
    log::MemoryLog log;
    auto r = run_awaitable(deletion::recover_staged_track_deletions(host, f.root, log));
    ASSERT_FALSE(r);
    EXPECT_EQ(deletion::error_code(r.error()), "ENOTDIR");
    auto missing =
        run_awaitable(deletion::recover_staged_track_deletions(host, f.dir / "none", log));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, RecoveryCounts{});
}

TEST(StagedDeletion, ExternalAnalysisCleanupFailureDoesNotFailTheDeletion) {
    DeletionFixture f;
    auto external = std::make_shared<FakeExternal>();
    external->fail = true;
    f.library->with_external_analysis(external);
    ASSERT_TRUE(run_awaitable(f.library->delete_track(kB)));
    const auto warned = f.events("external analysis cleanup deferred");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(warned[0], "code")), "\"io\"");
    EXPECT_EQ(json::stringify(*field_of(warned[0], "trackId")), "\"" + kB + "\"");
}

} // namespace

} // namespace deletion_test
