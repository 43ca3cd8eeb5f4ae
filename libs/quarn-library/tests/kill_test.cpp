// A change of the library killed with SIGKILL at each of its steps, in a process of its own
// (tests/kill_probe.cpp), then a fresh start over the same folder: the start leaves a library
// whose records and folders match and nothing of the interrupted change behind.
#include "support.hpp"

#include "quarn_library/deletion.hpp"
#include "quarn_test/expected.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace kill_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;

// Runs the probe to its end; true when it was killed at the point.
::testing::AssertionResult killed_at(const fs::path& root, const std::string& point,
                                     std::vector<std::string> operation) {
    std::vector<std::string> args{QUARN_LIBRARY_KILL_PROBE, root.string(), point};
    args.insert(args.end(), operation.begin(), operation.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return ::testing::AssertionFailure() << "the probe did not start";
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid";
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the probe never reached " << point << " (exit status "
                                         << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
}

// Names a finished change never leaves in the tracks root or a track folder.
bool leftover_name(const std::string& name) {
    for (std::string_view suffix : {".tmp", ".writing", ".deleting", ".removing"})
        if (name.ends_with(suffix)) return true;
    return false;
}

// What a fresh start over `root` makes of it: the records, checked against the folders.
struct Started {
    std::set<std::string> ids;
    std::set<std::string> retained; // staged folders the start kept on purpose
};

Started start_and_check(LibraryFixture& f) {
    f.reopen();
    Started out;
    auto s = run_awaitable(f.library->store());
    auto records = run_awaitable(s->list());
    EXPECT_TRUE(records);
    if (!records) return out;
    for (const auto& r : *records) {
        out.ids.insert(r.id);
        EXPECT_TRUE(fs::is_regular_file(f.root / r.id / "audio.wav")) << r.id;
    }
    if (!fs::exists(f.root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(f.root)) {
        const std::string name = e.path().filename().string();
        const auto staged = deletion::staged_id(name);
        if (staged && e.path().parent_path() == f.root) {
            out.retained.insert(*staged);
            continue;
        }
        if (e.path().parent_path().filename().string().ends_with(".deleting")) continue;
        EXPECT_FALSE(leftover_name(name)) << e.path();
        if (e.is_directory()) {
            EXPECT_FALSE(fs::is_empty(e.path())) << e.path();
            if (e.path().parent_path() == f.root) {
                EXPECT_TRUE(out.ids.contains(name)) << name;
            }
        }
        if (e.path().parent_path() == f.root && e.is_regular_file()) {
            EXPECT_EQ(name, "library.json");
        }
    }
    return out;
}

// The staged writes of a save: its request, its audio, the document, the request's removal, then
// the generation record and the preview.
const std::vector<std::string> kSavePoints = {
    "save.folder-made",     "atomic.staged#1",    "save.request-written", "atomic.staged#2",
    "save.audio-written",   "atomic.staged#3",    "save.recorded",        "track-write.marked#1",
    "track-write.staged#1", "track-write.done#1", "track-write.marked#2", "track-write.staged#2",
    "track-write.done#2",
};

TEST(KilledChanges, SavingATake) {
    for (std::size_t i = 0; i < kSavePoints.size(); ++i) {
        const auto& point = kSavePoints[i];
        SCOPED_TRACE(point);
        LibraryFixture f;
        ASSERT_TRUE(killed_at(f.root, point, {"save"}));
        const auto started = start_and_check(f);
        EXPECT_TRUE(started.retained.empty());
        // Before its audio is complete the take is gone; afterwards it is a track (adopted when
        // its record was not written yet) with what it was asked for, whichever way it got its
        // record, and its request file is gone.
        const bool audio_done = i >= 4;
        ASSERT_EQ(started.ids.size(), audio_done ? 1u : 0u);
        if (!audio_done) continue;
        auto s = run_awaitable(f.library->store());
        auto records = run_awaitable(s->list());
        ASSERT_TRUE(records);
        const auto& take = records->front();
        EXPECT_EQ(take.prompt, "probe");
        EXPECT_EQ(take.preset, "default");
        EXPECT_EQ(take.requested_duration_sec, 30);
        EXPECT_EQ(take.generation_job_id, "job-1");
        EXPECT_EQ(take.engine_plugin_id, "vx.quarn.engine.test");
        EXPECT_TRUE(take.tags.empty());
        EXPECT_FALSE(fs::exists(f.root / take.id / "request.json"));
    }
}

// A library with one generated take, made in this process.
std::string one_take(LibraryFixture& f) {
    service::GeneratedTrackRequest r;
    r.prompt = "take";
    r.preset = "default";
    r.requested_duration_sec = 30;
    const std::string wav = wav_bytes(16);
    auto added = run_awaitable(f.library->add_generated_track(
        r, bytes_of(wav), *parse_test_wav(bytes_of(wav)), service::EngineIdentity{}));
    EXPECT_TRUE(added);
    write_file(f.root / added->id / "generation.json", "{}");
    return added->id;
}

TEST(KilledChanges, DeletingATrack) {
    struct Case {
        std::string point;
        bool kept;     // the track is still there with its folder
        bool retained; // a staged folder is kept aside
    } cases[] = {
        {"deletion.staged", true, false},          {"atomic.staged", true, false},
        {"deletion.record-removed", false, false}, {"deletion.marked", false, false},
        {"deletion.removing", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        LibraryFixture f;
        const std::string id = one_take(f);
        ASSERT_TRUE(killed_at(f.root, c.point, {"delete", id}));
        const auto started = start_and_check(f);
        EXPECT_EQ(started.ids.contains(id), c.kept);
        EXPECT_EQ(started.retained.contains(id), c.retained);
    }
}

TEST(KilledChanges, EmptyingTheTrash) {
    struct Case {
        std::string point;
        std::size_t kept;
        std::size_t retained;
    } cases[] = {
        {"deletion.batch-staged", 3, 0},         {"atomic.staged", 3, 0},
        {"deletion.batch-record-removed", 0, 0}, {"deletion.batch-marked", 0, 0},
        {"deletion.batch-removed#1", 0, 0},      {"deletion.batch-removed#3", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        LibraryFixture f;
        for (int i = 0; i < 3; ++i) {
            const std::string id = one_take(f);
            ASSERT_OK(run_awaitable(f.library->trash_track(id)));
        }
        ASSERT_TRUE(killed_at(f.root, c.point, {"empty-trash"}));
        const auto started = start_and_check(f);
        EXPECT_EQ(started.ids.size(), c.kept);
        EXPECT_EQ(started.retained.size(), c.retained);
    }
}

TEST(KilledChanges, AdoptingALooseWav) {
    for (const std::string point : {"adopt.moved", "atomic.staged"}) {
        SCOPED_TRACE(point);
        LibraryFixture f;
        write_file(f.root / "loose.wav", wav_bytes());
        ASSERT_TRUE(killed_at(f.root, point, {"open"}));
        const auto started = start_and_check(f);
        EXPECT_EQ(started.ids.size(), 1u);
        EXPECT_FALSE(fs::exists(f.root / "loose.wav"));
    }
}

// A deletion that died after the record left and before its marker: the document proves the
// record is gone, so the next start finishes the deletion rather than keep the take for ever.
TEST(KilledChanges, AStagedFolderWhoseRecordIsGoneIsFinishedAtStart) {
    LibraryFixture f;
    const std::string kept = one_take(f);
    const std::string id = "01hf7yat00aaaaaaaaaaaaaaaa";
    write_file(f.root / ("." + id + ".deleting") / "audio.wav", wav_bytes());
    write_file(f.root / ("." + id + ".deleting") / "generation.json", "{}");
    const auto started = start_and_check(f);
    EXPECT_EQ(started.ids, std::set<std::string>{kept});
    EXPECT_TRUE(started.retained.empty());
    EXPECT_FALSE(fs::exists(f.root / ("." + id + ".deleting")));
}

// One whose record is still in the document never committed: it is put back, whole.
TEST(KilledChanges, AStagedFolderWhoseRecordIsThereIsPutBack) {
    LibraryFixture f;
    const std::string id = one_take(f);
    const std::string audio = read_file(f.root / id / "audio.wav");
    fs::rename(f.root / id, f.root / ("." + id + ".deleting"));
    const auto started = start_and_check(f);
    EXPECT_EQ(started.ids, std::set<std::string>{id});
    EXPECT_TRUE(started.retained.empty());
    EXPECT_EQ(read_file(f.root / id / "audio.wav"), audio);
    EXPECT_EQ(read_file(f.root / id / "generation.json"), "{}");
}

// A removal that was cut short leaves the folder under its removal name; the next start removes
// it whole, whatever part of it is left, and the marker is never needed again.
TEST(KilledChanges, ARemovalCutShortIsFinishedAtStart) {
    LibraryFixture f;
    const std::string id = "01hf7yat00aaaaaaaaaaaaaaaa";
    write_file(f.root / ("." + id + ".removing") / "audio.wav", "partial");
    const auto started = start_and_check(f);
    EXPECT_TRUE(started.ids.empty());
    EXPECT_FALSE(fs::exists(f.root / ("." + id + ".removing")));
}

} // namespace

} // namespace kill_test
