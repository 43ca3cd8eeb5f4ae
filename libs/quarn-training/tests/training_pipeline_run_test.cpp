// Whole runs of the pipeline against the fake trainer, a real child process started by the real
// sidecar supervisor: a private training to its registered styles, a trainer killed mid-stage,
// malformed or refused answers, and a cancel while a poll is in flight.
#include "pipeline_support.hpp"
#include "trainer_support.hpp"

#include "quarn_training/host_bridge.hpp"
#include "quarn_training/sidecar_client.hpp"

#include "quarn_sidecar_test/support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace quarn_training::testing {

namespace asio = boost::asio;
using quarn_sidecar::testing::FakePack;
using quarn_sidecar::testing::RecordingLog;
using quarn_sidecar::testing::TestRuntime;
using sidecar_client::kTrainingPluginId;

class TrainingPipelineRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(songs);
        for (const char* name : {"one.wav", "two.flac", "three.mp3", "notes.txt"})
            std::ofstream(songs / name) << "not really audio";
    }
    void TearDown() override {
        if (trainer) trainer->shutdown();
        runtime.shutdown();
    }

    TrainingPipeline make(std::string mode, std::vector<std::string> extra = {}) {
        const fs::path root = dir.path() / ("trainer-" + std::to_string(++trainers));
        trainer =
            std::make_shared<SupervisedTrainer>(root, runtime, std::move(mode), std::move(extra));
        bridge = std::make_shared<host_bridge::HostBridge>(
            std::make_shared<BridgeHost>(dir.path() / "training", host), library);
        TrainingPipelineDeps deps;
        deps.poll_ms = 5;
        deps.store = store;
        deps.sidecar = trainer;
        deps.lock = lock;
        deps.host = bridge;
        deps.hasher = std::make_shared<const quarn_storage::hash::Sha256FileHasher>();
        deps.registrar = bridge;
        deps.executor = runtime.executor();
        deps.progress_interval = std::chrono::hours(1); // one event per run: coalescing shows
        return TrainingPipeline(std::move(deps));
    }
    TrainingJobRecord job(std::string id, std::vector<TrainingCategory> categories) {
        return new_job(std::move(id), std::move(categories), TrainingVisibility::Private,
                       dir.path() / "training" / "job", songs);
    }
    void start(TrainingPipeline& p, TrainingJobRecord record) {
        auto started = runtime.sync([&] { return p.start(std::move(record)); });
        ASSERT_TRUE(started) << started.error().display();
    }
    bool wait_final(const std::string& id, TrainingJobStatus status) {
        return store->wait_written(
            id, [&](const TrainingJobRecord& j) { return j.view.status == status; });
    }

    quarn_test::TempDir dir;
    fs::path songs = dir.path() / "songs";
    TestRuntime runtime;
    std::shared_ptr<WatchedStore> store =
        std::make_shared<WatchedStore>(dir.path() / "training" / "jobs.json");
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<TestLock> lock = std::make_shared<TestLock>();
    std::shared_ptr<RecordingLibrary> library = std::make_shared<RecordingLibrary>();
    std::shared_ptr<SupervisedTrainer> trainer;
    std::shared_ptr<host_bridge::HostBridge> bridge;
    int trainers = 0;
};

TEST_F(TrainingPipelineRun, PrivateTrainingRunsEveryStageAndRegistersItsStyles) {
    auto p = make("ok");
    start(p, job("tj-run-000001", {TrainingCategory::Groove, TrainingCategory::Texture}));
    ASSERT_TRUE(wait_final("tj-run-000001", TrainingJobStatus::Saved));

    const auto done = p.get_record("tj-run-000001");
    for (const auto& s : done->view.stages) {
        EXPECT_EQ(s.status, TrainingStageStatus::Done) << quarn_json::tag_of(s.name);
        EXPECT_EQ(static_cast<double>(s.percent), 100.0);
        EXPECT_TRUE(s.started_at && s.finished_at);
    }
    EXPECT_EQ(done->view.folder.track_count, 3u);
    ASSERT_TRUE(done->view.profiles);
    EXPECT_EQ(done->view.profiles->size(), 2u);
    ASSERT_EQ(done->view.artifacts.size(), 2u);
    for (const auto& artifact : done->view.artifacts) {
        const fs::path file = dir.path() / "training" / "job" / "output" / artifact.file_name;
        auto digest =
            runtime.sync([&] { return quarn_storage::hash::Sha256FileHasher().hash_file(file); });
        ASSERT_TRUE(digest);
        EXPECT_EQ(artifact.sha256, digest->digest);
        EXPECT_EQ(artifact.bytes, digest->bytes);
    }

    // the styles went into the library through the bridge, named after the job
    const auto imports = library->imports();
    ASSERT_EQ(imports.size(), 2u);
    std::set<std::string> names;
    for (const auto& i : imports) {
        EXPECT_TRUE(i.existed) << i.file;
        EXPECT_EQ(i.disclosure.details.visibility,
                  quarn_contract::adapters::AdapterVisibility::Private);
        names.insert(i.disclosure.details.display_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"dusty-tapes (texture)", "dusty-tapes (groove)"}));

    // every stage went to the trainer under "<job>:<stage>", texture trained before groove
    std::vector<std::string> started;
    for (const auto& line : trainer->requests("start")) {
        const auto at = line.find("\"stage\":\"") + 9;
        started.push_back(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(started, (std::vector<std::string>{"scan", "stems", "tag", "dataset", "train-texture",
                                                 "train-groove", "export"}));
    ASSERT_FALSE(trainer->requests("poll").empty());
    EXPECT_NE(trainer->requests("poll")[0].find("tj-run-000001%3Ascan"), std::string::npos);

    // progress reached the host, coalesced to the interval (one event in all here)
    const auto progress = host->progress();
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].job_id, "tj-run-000001");
    EXPECT_EQ(progress[0].stage, TrainingStageName::Scan);

    EXPECT_FALSE(lock->held());
    EXPECT_EQ(trainer->stops.load(), 1);
    EXPECT_FALSE(trainer->running());
    EXPECT_FALSE(p.active_job_id());
}

TEST_F(TrainingPipelineRun, ATrainerThatFailsMidStageFailsTheJobAndFreesTheGpu) {
    struct Case {
        std::string mode;
        std::string stage;
        std::function<bool(const std::string&)> text;
    } cases[] = {
        {"kill", "train-texture",
         [](const std::string& t) { return t.starts_with("fetch failed: "); }},
        {"503", "stems",
         [](const std::string& t) { return t == "training sidecar refused: the trainer is busy"; }},
        {"non-json", "dataset",
         [](const std::string& t) { return t == "the training sidecar answered without JSON"; }},
        {"fail", "tag", [](const std::string& t) { return t == "out of memory"; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto p = make(c.mode, {"--trainer-fault-stage", c.stage});
        const std::string id = "tj-fault-" + std::to_string(n++);
        start(p, job(id, {TrainingCategory::Texture}));
        ASSERT_TRUE(wait_final(id, TrainingJobStatus::Failed));
        const auto failed = p.get_record(id);
        ASSERT_TRUE(failed->view.error);
        EXPECT_TRUE(c.text(*failed->view.error)) << *failed->view.error;
        for (const auto& s : failed->view.stages) {
            if (quarn_json::tag_of(s.name) == c.stage) {
                EXPECT_EQ(s.status, TrainingStageStatus::Failed);
                EXPECT_EQ(s.error, failed->view.error);
                break;
            }
            EXPECT_EQ(s.status, TrainingStageStatus::Done); // kept as they were
        }
        EXPECT_FALSE(lock->held());
        EXPECT_FALSE(trainer->running());
        EXPECT_FALSE(p.active_job_id());
        EXPECT_TRUE(library->imports().empty());
        trainer->shutdown();
    }
}

TEST_F(TrainingPipelineRun, AFolderWithoutSongsFailsAtTheScanAndResumesOnceItHasSome) {
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    std::ofstream(empty / "cover.jpg") << "not a song";
    auto p = make("ok");
    auto record = job("tj-empty-0001", {TrainingCategory::Texture});
    record.folder_path = empty.string();
    start(p, std::move(record));
    ASSERT_TRUE(wait_final("tj-empty-0001", TrainingJobStatus::Failed));
    auto view = p.get_record("tj-empty-0001")->view;
    EXPECT_EQ(view.error, kNoUsableSongs);
    EXPECT_EQ(stage_of(view, TrainingStageName::Scan)->status, TrainingStageStatus::Failed);
    EXPECT_EQ(stage_of(view, TrainingStageName::Stems)->status, TrainingStageStatus::Queued);
    EXPECT_EQ(trainer->requests("start").size(), 1u);
    EXPECT_FALSE(lock->held());

    std::ofstream(empty / "song.wav") << "x";
    auto resumed = runtime.sync([&] { return p.resume("tj-empty-0001"); });
    ASSERT_TRUE(resumed) << resumed.error().display();
    ASSERT_TRUE(wait_final("tj-empty-0001", TrainingJobStatus::Saved));
    view = p.get_record("tj-empty-0001")->view;
    EXPECT_EQ(view.folder.track_count, 1u);
    EXPECT_EQ(library->imports().size(), 1u);
}

TEST_F(TrainingPipelineRun, CancelDuringAPollThatHangsEndsTheJobCancelled) {
    auto p = make("hang", {"--trainer-fault-stage", "stems"});
    start(p, job("tj-cancel-01", {TrainingCategory::Texture}));
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            for (const auto& poll : trainer->requests("poll"))
                if (poll.find("%3Astems") != std::string::npos) return true;
            return false;
        },
        kWaitLimit));
    ASSERT_TRUE(p.cancel("tj-cancel-01"));
    ASSERT_TRUE(wait_final("tj-cancel-01", TrainingJobStatus::Cancelled));

    const auto view = p.get_record("tj-cancel-01")->view;
    EXPECT_FALSE(view.error);
    EXPECT_EQ(stage_of(view, TrainingStageName::Scan)->status, TrainingStageStatus::Done);
    EXPECT_EQ(stage_of(view, TrainingStageName::Stems)->status, TrainingStageStatus::Failed);
    EXPECT_EQ(stage_of(view, TrainingStageName::Stems)->error, "cancelled");
    EXPECT_EQ(stage_of(view, TrainingStageName::Tag)->status, TrainingStageStatus::Queued);
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(trainer->running()); // the hung trainer was stopped
}

} // namespace quarn_training::testing
