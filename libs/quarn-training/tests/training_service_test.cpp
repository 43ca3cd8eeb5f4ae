// The training service and its host bridge: the preflight with its dataset row, the one load of
// a real "jobs.json" with its start-up repair, a resume after an interrupted session against the
// fake trainer, one upload run per job, the bridge's file work and private registration, and
// the picked folders and name reservations.
#include "pipeline_support.hpp"
#include "trainer_support.hpp"

#include "quarn_training/claim_secret.hpp"
#include "quarn_training/service.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_hardware/preflight.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <sys/stat.h>

namespace quarn_training::testing {
namespace {

using namespace quarn_training::service;
using quarn_contract::training::PreflightRowId;
using quarn_contract::training::PreflightStatus;

// The trainings service: each request is counted, may be held until the test lets it go, and
// is answered with a refusal of the part.
class HeldRemote final : public remote::TrainingsService {
public:
    asio::awaitable<TrainingResult<remote::ServiceResponse>>
    request(std::string path, remote::ServiceRequest) override {
        {
            std::lock_guard lock(mutex_);
            paths_.push_back(std::move(path));
        }
        changed_.notify_all();
        co_await gate_.wait_after(0);
        remote::ServiceResponse refused;
        refused.status = 500;
        refused.json["error"] = "the library is resting";
        co_return refused;
    }
    bool wait_requests(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return paths_.size() >= n; });
    }
    std::size_t requests() const {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }
    void let_go() { gate_.notify_all(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> paths_;
    quarn_async::Notify gate_;
};

// The fake trainer's sidecar whose clients note the poll interval each stage run is given.
class PaceRecordingSidecar final : public TrainingSidecar {
public:
    explicit PaceRecordingSidecar(std::shared_ptr<TrainingSidecar> inner)
        : inner_(std::move(inner)) {}

    asio::awaitable<TrainingResult<void>> ensure_running() override {
        co_return co_await inner_->ensure_running();
    }
    asio::awaitable<TrainingResult<void>> stop() override { co_return co_await inner_->stop(); }
    std::shared_ptr<TrainingSidecarClient> client() override {
        return std::make_shared<Client>(inner_->client(), paces_);
    }
    std::vector<std::optional<std::uint64_t>> paces() const {
        std::lock_guard lock(paces_->mutex);
        return paces_->seen;
    }

private:
    struct Paces {
        mutable std::mutex mutex;
        std::vector<std::optional<std::uint64_t>> seen;
    };
    class Client final : public TrainingSidecarClient {
    public:
        Client(std::shared_ptr<TrainingSidecarClient> inner, std::shared_ptr<Paces> paces)
            : inner_(std::move(inner)), paces_(std::move(paces)) {}
        asio::awaitable<TrainingResult<quarn_json::Value>> props() override {
            co_return co_await inner_->props();
        }
        asio::awaitable<TrainingResult<quarn_json::Value>>
        run_stage(std::string stage, std::string job_id, quarn_json::Object params,
                  sidecar_client::StageRunOptions options) override {
            {
                std::lock_guard lock(paces_->mutex);
                paces_->seen.push_back(options.poll_ms);
            }
            co_return co_await inner_->run_stage(std::move(stage), std::move(job_id),
                                                 std::move(params), std::move(options));
        }
        asio::awaitable<void> cancel(std::string job_id) override {
            co_await inner_->cancel(std::move(job_id));
        }

    private:
        std::shared_ptr<TrainingSidecarClient> inner_;
        std::shared_ptr<Paces> paces_;
    };

    std::shared_ptr<TrainingSidecar> inner_;
    std::shared_ptr<Paces> paces_ = std::make_shared<Paces>();
};

class TrainingServiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (trainer) trainer->shutdown();
        runtime.shutdown();
    }

    std::shared_ptr<TrainingService> make(std::string mode = "ok",
                                          boost::asio::any_io_executor executor = {},
                                          std::optional<std::uint64_t> poll_ms = std::nullopt) {
        trainer =
            std::make_shared<SupervisedTrainer>(dir.path() / "trainer", runtime, std::move(mode));
        paced = std::make_shared<PaceRecordingSidecar>(trainer);
        TrainingServiceDeps deps;
        deps.host = host;
        deps.adapters = library;
        deps.sidecar = paced;
        deps.poll_ms = poll_ms;
        deps.lock = lock;
        deps.remote = remote;
        deps.secrets = secrets;
        deps.executor = executor ? executor : runtime.executor();
        return TrainingService::create(std::move(deps));
    }
    // Writes "jobs.json" as an earlier session left it.
    void write_jobs(std::vector<TrainingJobRecord> jobs) {
        store::FileTrainingStore file(scratch / "jobs.json");
        store::TrainingDocument document;
        document.jobs = std::move(jobs);
        auto written = runtime.sync([&] { return file.replace(std::move(document)); });
        ASSERT_TRUE(written) << written.error().display();
    }
    TrainingJobRecord job(std::string id, TrainingVisibility visibility) {
        return new_job(std::move(id), {TrainingCategory::Texture}, visibility, scratch / "job",
                       dir.path() / "songs");
    }

    quarn_test::TempDir dir;
    fs::path scratch = dir.path() / "heavy" / "training";
    TestRuntime runtime;
    std::shared_ptr<RecordingHost> events = std::make_shared<RecordingHost>();
    std::shared_ptr<BridgeHost> host = std::make_shared<BridgeHost>(scratch, events);
    std::shared_ptr<RecordingLibrary> library = std::make_shared<RecordingLibrary>();
    std::shared_ptr<TestLock> lock = std::make_shared<TestLock>();
    std::shared_ptr<HeldRemote> remote = std::make_shared<HeldRemote>();
    std::shared_ptr<quarn_storage::secrets::MemorySecretStore> secrets =
        std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    std::shared_ptr<SupervisedTrainer> trainer;
    std::shared_ptr<PaceRecordingSidecar> paced;
};

TEST_F(TrainingServiceTest, PreflightHasTheMachineRowsAndTheDatasetRowForACount) {
    auto service = make();
    const auto none = runtime.sync([&] { return service->preflight(std::nullopt); });
    ASSERT_EQ(none.rows.size(), 4u);
    EXPECT_EQ(none.rows.back().id, PreflightRowId::Pack);

    const auto zero = runtime.sync([&] { return service->preflight(0); });
    ASSERT_EQ(zero.rows.size(), 5u);
    EXPECT_EQ(zero.rows.back().id, PreflightRowId::Dataset);
    EXPECT_EQ(zero.rows.back().status, PreflightStatus::Warn);
    EXPECT_TRUE(zero.rows.back().detail.starts_with("0 tracks")) << zero.rows.back().detail;

    // beyond 32 bits: the machine rows see the capped count, the dataset row the whole one
    const std::uint64_t many = 4'294'967'301ULL;
    const auto huge = runtime.sync([&] { return service->preflight(many); });
    ASSERT_EQ(huge.rows.size(), 5u);
    EXPECT_TRUE(huge.rows.back().detail.starts_with("4294967301 tracks"));
    quarn_hardware::preflight::TrainingPreflightFacts facts;
    facts.vram_mb = 8192;
    facts.free_disk_bytes = runtime.sync([&] { return host->free_disk_bytes(); });
    facts.track_count = std::numeric_limits<std::uint32_t>::max();
    facts.pack_installed = true;
    const auto machine = quarn_hardware::preflight::evaluate_training_preflight(facts, 0);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(huge.rows[i], machine.rows[i]) << i;
    EXPECT_EQ(huge.ok, machine.ok);
}

TEST_F(TrainingServiceTest, FreeDiskIsMeasuredNextToTheScratchFolder) {
    ASSERT_FALSE(fs::exists(scratch));
    fs::create_directories(scratch.parent_path());
    EXPECT_TRUE(runtime.sync([&] { return host->free_disk_bytes(); }));
    BridgeHost nowhere(dir.path() / "missing" / "training", events);
    EXPECT_FALSE(runtime.sync([&] { return nowhere.free_disk_bytes(); }));
}

TEST_F(TrainingServiceTest, FirstOpenRepairsAnInterruptedSessionOnceAndWritesIt) {
    auto left = job("tj-left-000001", TrainingVisibility::Private);
    done_before(left, TrainingStageName::Dataset);
    left.view.stages[3].status = TrainingStageStatus::Active;
    left.view.stages[3].percent = quarn_json::Finite(40.0);
    write_jobs({left});
    auto service = make();

    // two callers at once: one load, one job-list event
    auto both = runtime.sync([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        using namespace asio::experimental::awaitable_operators;
        auto first = service->pipeline();
        auto second = service->pipeline();
        auto [a, b] = co_await (std::move(first) && std::move(second));
        co_return std::pair{a.list().size(), b.list().size()};
    });
    EXPECT_EQ(both, (std::pair<std::size_t, std::size_t>{1, 1}));
    EXPECT_EQ(events->lists(), 1u);
    runtime.sync([&] { return service->pipeline(); });
    EXPECT_EQ(events->lists(), 1u);

    const auto view = service->unloaded_pipeline().list().at(0);
    EXPECT_EQ(view.status, TrainingJobStatus::Interrupted);
    EXPECT_EQ(view.error, store::kInterruptedError);
    EXPECT_EQ(view.stages[3].status, TrainingStageStatus::Queued);
    EXPECT_EQ(view.stages[3].detail, store::kInterruptedDetail);
    // written at once
    const std::string text = quarn_test::read_file(scratch / "jobs.json");
    EXPECT_NE(text.find("\"interrupted\""), std::string::npos);
    EXPECT_EQ(text.find("\"running\""), std::string::npos);
}

TEST_F(TrainingServiceTest, ACleanFileIsNotRewrittenWhenOpened) {
    auto saved = job("tj-clean-00001", TrainingVisibility::Private);
    saved.view.status = TrainingJobStatus::Saved;
    write_jobs({saved});
    struct stat before {};
    ASSERT_EQ(::stat((scratch / "jobs.json").c_str(), &before), 0);
    const std::string bytes = quarn_test::read_file(scratch / "jobs.json");

    auto service = make();
    auto p = runtime.sync([&] { return service->pipeline(); });
    EXPECT_EQ(p.list().size(), 1u);
    struct stat after {};
    ASSERT_EQ(::stat((scratch / "jobs.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(quarn_test::read_file(scratch / "jobs.json"), bytes);
}

// A run that died in the middle of a folder scan, a download of trained files or a job's removal
// left folders in the scratch folder: the service's start removes them, and nothing else.
TEST_F(TrainingServiceTest, TheStartRemovesWhatAScanADownloadOrARemovalThatDiedLeft) {
    auto kept = job("tj-kept-000001", TrainingVisibility::Private);
    kept.view.training_id = "local-0123456789abcdef";
    kept.scratch_dir = (scratch / "local-0123456789abcdef").string();
    kept.view.status = TrainingJobStatus::Saved;
    auto elsewhere = job("tj-moved-00001", TrainingVisibility::Private);
    elsewhere.view.training_id = "local-00000000000000ee";
    elsewhere.scratch_dir = (scratch / "tr-00000000000000ee").string(); // named by the record
    elsewhere.view.status = TrainingJobStatus::Saved;
    write_jobs({kept, elsewhere});
    const std::vector<std::string> transient{"probe-3f2b8c1e0a4d4c7e9b1a5d6e7f8a9b0c",
                                             "pulldown-0123456789abcdef0123456789abcdef"};
    const std::vector<std::string> orphaned{"tr-00000000000000aa", "local-fedcba9876543210"};
    const std::vector<std::string> others{"local-0123456789abcdef", "tr-00000000000000ee",
                                          "local-00000000000000ee", "notes", "tr-short"};
    for (const auto& names : {transient, orphaned, others})
        for (const auto& name : names)
            quarn_test::write_file(scratch / name / "part.safetensors", "weights");
    quarn_test::write_file(scratch / "probe-a-file-of-the-user", "kept");

    auto service = make();
    for (const auto& name : transient)
        EXPECT_FALSE(fs::exists(scratch / name)) << name;
    // A job's removal is told apart from a job only once the jobs are read.
    for (const auto& name : orphaned)
        EXPECT_TRUE(fs::exists(scratch / name)) << name;
    EXPECT_EQ(runtime.sync([&] { return service->pipeline(); }).list().size(), 2u);
    for (const auto& name : orphaned)
        EXPECT_FALSE(fs::exists(scratch / name)) << name;
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(scratch / name / "part.safetensors")) << name;
    EXPECT_TRUE(fs::exists(scratch / "probe-a-file-of-the-user"));
}

// Jobs set aside with a damaged document may still name their folders: none is removed then.
TEST_F(TrainingServiceTest, WorkFoldersStayWhenTheJobsCouldNotBeRead) {
    quarn_test::write_file(scratch / "jobs.json", "{ torn");
    quarn_test::write_file(scratch / "tr-00000000000000aa" / "part.safetensors", "weights");
    auto service = make();
    EXPECT_TRUE(runtime.sync([&] { return service->pipeline(); }).list().empty());
    EXPECT_TRUE(fs::exists(scratch / "tr-00000000000000aa" / "part.safetensors"));
}

TEST_F(TrainingServiceTest, AnInterruptedTrainingResumesFromItsStageAfterARestart) {
    auto left = job("tj-resume-0001", TrainingVisibility::Private);
    fs::create_directories(dir.path() / "songs");
    std::ofstream(dir.path() / "songs" / "one.wav") << "x";
    done_before(left, TrainingStageName::Dataset);
    left.view.stages[3].status = TrainingStageStatus::Active;
    write_jobs({left});

    auto service = make("ok");
    auto p = runtime.sync([&] { return service->pipeline(); });
    ASSERT_EQ(p.list().at(0).status, TrainingJobStatus::Interrupted);
    auto resumed = runtime.sync([&] { return p.resume("tj-resume-0001"); });
    ASSERT_TRUE(resumed) << resumed.error().display();
    ASSERT_TRUE(events->wait_job("tj-resume-0001", [](const TrainingJobView& j) {
        return j.status == TrainingJobStatus::Saved;
    }));

    std::vector<std::string> started;
    for (const auto& line : trainer->requests("start")) {
        const auto at = line.find("\"stage\":\"") + 9;
        started.push_back(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(started, (std::vector<std::string>{"dataset", "train-texture", "export"}));
    const auto imports = library->imports();
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].disclosure.details.display_name, "dusty-tapes"); // one artifact
    EXPECT_EQ(imports[0].file, scratch / "job" / "output" / "adapter_texture.safetensors");
    EXPECT_TRUE(imports[0].existed);
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            return quarn_test::read_file(scratch / "jobs.json").find("\"saved\"") !=
                   std::string::npos;
        },
        kWaitLimit));
    EXPECT_FALSE(lock->held());
}

// The service's poll interval paces every stage the pipeline runs; without one the client's own
// default holds.
class TrainingServicePaceTest : public TrainingServiceTest,
                                public ::testing::WithParamInterface<std::optional<std::uint64_t>> {
};

TEST_P(TrainingServicePaceTest, TheServicesPollIntervalPacesEveryStageRun) {
    const auto pace = GetParam();
    auto left = job("tj-paced-0001", TrainingVisibility::Private);
    fs::create_directories(dir.path() / "songs");
    std::ofstream(dir.path() / "songs" / "one.wav") << "x";
    done_before(left, TrainingStageName::Dataset);
    left.view.stages[3].status = TrainingStageStatus::Active;
    write_jobs({left});

    auto service = make("ok", {}, pace);
    auto p = runtime.sync([&] { return service->pipeline(); });
    ASSERT_TRUE(runtime.sync([&] { return p.resume("tj-paced-0001"); }));
    ASSERT_TRUE(events->wait_job("tj-paced-0001", [](const TrainingJobView& j) {
        return j.status == TrainingJobStatus::Saved;
    }));
    // dataset, train-texture, export
    EXPECT_EQ(paced->paces(), (std::vector<std::optional<std::uint64_t>>(3, pace)));
}

INSTANTIATE_TEST_SUITE_P(Paces, TrainingServicePaceTest,
                         ::testing::Values(std::optional<std::uint64_t>(5),
                                           std::optional<std::uint64_t>()));

TEST_F(TrainingServiceTest, SpawnFlowRunsOneUploadPerJobAtATime) {
    auto waiting = job("tj-upload-0001", TrainingVisibility::Community);
    done_before(waiting, TrainingStageName::Upload);
    waiting.view.status = TrainingJobStatus::AwaitingUpload;
    fs::create_directories(scratch / "job" / "output");
    std::ofstream(scratch / "job" / "output" / "metadata.json") << "{}";
    write_jobs({waiting});
    ASSERT_TRUE(runtime.sync([&] {
        return claim_secret::keep(secrets, waiting.view.training_id,
                                  store_keys::ClaimToken(std::string(48, 'k')));
    }));

    // one strand: the second call's task has run once a task posted after it has
    auto strand = asio::make_strand(runtime.executor());
    auto service = make("ok", strand);
    runtime.sync([&] { return service->pipeline(); });
    spawn_flow(strand, service->upload(), host, "tj-upload-0001", "context");
    ASSERT_TRUE(remote->wait_requests(1));
    spawn_flow(strand, service->upload(), host, "tj-upload-0001", "context");
    std::promise<void> passed;
    asio::post(strand, [&] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(kWaitLimit), std::future_status::ready);
    remote->let_go();

    ASSERT_TRUE(events->wait_job("tj-upload-0001", [](const TrainingJobView& j) {
        return j.status == TrainingJobStatus::AwaitingUpload && j.error;
    }));
    EXPECT_EQ(remote->requests(), 1u);
    EXPECT_EQ(
        *events->wait_job("tj-upload-0001", [](const TrainingJobView&) { return true; })->error,
        "Upload failed: the library is resting");
    EXPECT_TRUE(host->errors().empty()); // a recorded outcome is no failure of the run
    runtime.sync([&] { return service->pipeline(); }); // the strand is idle again
}

TEST_F(TrainingServiceTest, ACommunityRunThatReachesItsUploadStartsTheUploadFlow) {
    auto left = job("tj-commun-0001", TrainingVisibility::Community);
    done_before(left, TrainingStageName::Upload);
    left.view.status = TrainingJobStatus::Interrupted;
    fs::create_directories(scratch / "job" / "output");
    std::ofstream(scratch / "job" / "output" / "metadata.json") << "{}";
    write_jobs({left});
    ASSERT_TRUE(runtime.sync([&] {
        return claim_secret::keep(secrets, left.view.training_id,
                                  store_keys::ClaimToken(std::string(48, 'k')));
    }));
    auto service = make("ok");
    auto p = runtime.sync([&] { return service->pipeline(); });
    ASSERT_TRUE(runtime.sync([&] { return p.resume("tj-commun-0001"); }));

    ASSERT_TRUE(remote->wait_requests(1)); // the flow sends the first part
    EXPECT_TRUE(events->wait_job("tj-commun-0001", [](const TrainingJobView& j) {
        return j.status == TrainingJobStatus::Uploading;
    }));
    remote->let_go();
    auto ended = events->wait_job("tj-commun-0001", [](const TrainingJobView& j) {
        return j.status == TrainingJobStatus::AwaitingUpload && j.error;
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, "Upload failed: the library is resting");
    EXPECT_TRUE(trainer->requests("start").empty()); // no local stage ran again
    EXPECT_FALSE(lock->held());
}

TEST_F(TrainingServiceTest, BridgeFileWork) {
    auto service = make();
    HostBridge bridge(host, library);
    auto a = runtime.sync([&] { return bridge.temp_dir(); });
    auto b = runtime.sync([&] { return bridge.temp_dir(); });
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const auto& made : {*a, *b}) {
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(made.parent_path(), scratch);
        EXPECT_TRUE(
            std::regex_match(made.filename().string(), std::regex("pulldown-[0-9a-f]{32}")));
    }
    std::ofstream(*a / "inside") << "x";
    EXPECT_TRUE(runtime.sync([&] { return bridge.remove_temp(*a); }));
    EXPECT_FALSE(fs::exists(*a));
    EXPECT_TRUE(runtime.sync([&] { return bridge.remove_temp(*a); })); // already gone

    std::ofstream(scratch / "slice") << "0123456789";
    struct Case {
        std::uint64_t offset, length;
        std::string bytes;
    } cases[] = {{0, 4, "0123"}, {8, 5, "89"}, {10, 3, ""}, {40, 3, ""}};
    for (const auto& c : cases) {
        auto got =
            runtime.sync([&] { return bridge.read_slice(scratch / "slice", c.offset, c.length); });
        ASSERT_TRUE(got) << c.offset;
        EXPECT_EQ(*got, c.bytes) << c.offset;
    }
    auto missing = runtime.sync([&] { return bridge.read_slice(scratch / "absent", 0, 3); });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<TrainingError::Io>());
}

TEST_F(TrainingServiceTest, BridgeRegistersOneStylePerArtifactInOrder) {
    HostBridge bridge(host, library);
    auto two = job("tj-reg-0000001", TrainingVisibility::Private);
    two.view.artifacts = {
        {TrainingCategory::Texture, "adapter_texture.safetensors", 10, std::string(64, 'a')},
        {TrainingCategory::Groove, "adapter_groove.safetensors", 11, std::string(64, 'b')}};
    ASSERT_TRUE(runtime.sync([&] { return bridge.register_local(two); }));
    auto none = job("tj-reg-0000002", TrainingVisibility::Private);
    ASSERT_TRUE(runtime.sync([&] { return bridge.register_local(none); }));
    const auto imports = library->imports();
    ASSERT_EQ(imports.size(), 2u);
    EXPECT_EQ(imports[0].disclosure.details.display_name, "dusty-tapes (texture)");
    EXPECT_EQ(imports[1].disclosure.details.display_name, "dusty-tapes (groove)");
    EXPECT_EQ(imports[1].file, scratch / "job" / "output" / "adapter_groove.safetensors");
    EXPECT_EQ(imports[0].disclosure.details.origin, quarn_contract::adapters::AdapterOrigin::Yours);
    EXPECT_GT(imports[0].disclosure.acknowledged_at, 0);
}

TEST_F(TrainingServiceTest, FoldersAndReservationsAreKeptUntilForgotten) {
    auto service = make();
    service->remember_folder("tok-1", {dir.path() / "songs", 12});
    service->remember_folder("tok-1", {dir.path() / "other", 3}); // replaced
    ASSERT_TRUE(service->folder("tok-1"));
    EXPECT_EQ(service->folder("tok-1")->track_count, 3u);
    EXPECT_FALSE(service->folder("tok-2"));
    service->forget_folder("tok-1");
    EXPECT_FALSE(service->folder("tok-1"));

    service->reserve("tr-00112233aabbccdd", {store_keys::ClaimToken(std::string(48, 'c')), true});
    auto kept = service->reservation("tr-00112233aabbccdd");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->is_public);
    EXPECT_TRUE(kept->claim_token.matches(std::string(48, 'c')));
    service->forget_reservation("tr-00112233aabbccdd");
    EXPECT_FALSE(service->reservation("tr-00112233aabbccdd"));
    EXPECT_FALSE(service->current_training_visibility());
    host->endpoint = true;
    EXPECT_TRUE(service->current_training_visibility());
}

} // namespace
} // namespace quarn_training::testing
