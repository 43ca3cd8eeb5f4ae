// The pipeline's own rules: the stage plan, job ids, the failure change, the claim, refusals of
// start, resume, cancel and remove, runs that end before or without the sidecar, and ordered
// saves of a real "jobs.json" whose failure shows on the jobs it concerns.
#include "pipeline_support.hpp"

#include "quarn_sidecar_test/support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace quarn_training::testing {
namespace {

namespace asio = boost::asio;
using quarn_sidecar::testing::TestRuntime;
using N = TrainingStageName;
using S = TrainingStageStatus;

std::vector<N> names_of(const std::vector<quarn_contract::training::TrainingStageRecord>& stages) {
    std::vector<N> out;
    for (const auto& s : stages)
        out.push_back(s.name);
    return out;
}

TEST(TrainingStagePlan, ListsTheStagesOfEachKindOfJob) {
    using C = TrainingCategory;
    struct Case {
        std::vector<C> categories;
        bool community;
        std::vector<N> names;
    } cases[] = {
        {{C::Texture, C::Groove},
         false,
         {N::Scan, N::Stems, N::Tag, N::Dataset, N::TrainTexture, N::TrainGroove, N::Export,
          N::Register}},
        {{C::Groove, C::Texture},
         true,
         {N::Scan, N::Stems, N::Tag, N::Dataset, N::TrainTexture, N::TrainGroove, N::Export,
          N::Upload, N::Pulldown}},
        {{C::Groove},
         false,
         {N::Scan, N::Stems, N::Tag, N::Dataset, N::TrainGroove, N::Export, N::Register}},
        {{C::Texture},
         true,
         {N::Scan, N::Stems, N::Tag, N::Dataset, N::TrainTexture, N::Export, N::Upload,
          N::Pulldown}},
    };
    for (const auto& c : cases) {
        const auto stages = stage_plan(c.categories, c.community);
        EXPECT_EQ(names_of(stages), c.names);
        for (const auto& s : stages) {
            EXPECT_EQ(s.status, S::Queued);
            EXPECT_EQ(static_cast<double>(s.percent), 0.0);
            EXPECT_FALSE(s.started_at || s.finished_at || s.detail || s.error);
        }
    }
}

TEST(TrainingJobId, IsTheClockInBase36AndSixRandomDigits) {
    const std::regex shape("tj-([0-9a-z]+)-[0-9a-z]{6}");
    struct Case {
        std::int64_t now;
        std::string digits;
    } cases[] = {{0, "0"}, {-5, "0"}, {35, "z"}, {36, "10"}, {1'700'000'000'000, "loyw3v28"}};
    for (const auto& c : cases) {
        const std::string id = job_id_at(c.now);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, shape)) << id;
        EXPECT_EQ(m[1].str(), c.digits) << c.now;
    }
    EXPECT_NE(job_id_at(7), job_id_at(7));
}

TEST(TrainingFailureChange, MarksTheJobAndItsActiveStage) {
    struct Case {
        bool cancelled;
        bool active_stage;
        TrainingJobStatus status;
        std::optional<std::string> job_error;
        std::optional<std::string> stage_error;
    } cases[] = {
        {false, true, TrainingJobStatus::Failed, "boom", "boom"},
        {false, false, TrainingJobStatus::Failed, "boom", std::nullopt},
        {true, true, TrainingJobStatus::Cancelled, "earlier", "cancelled"},
        {true, false, TrainingJobStatus::Cancelled, "earlier", std::nullopt},
    };
    for (const auto& c : cases) {
        auto job = new_job("tj-1-aaaaaa", {TrainingCategory::Texture}, TrainingVisibility::Private,
                           "/s", "/f");
        job.view.error = "earlier";
        job.view.stages[0].status = S::Done;
        if (c.active_stage) job.view.stages[1].status = S::Active;
        apply_failure(job, c.cancelled, "boom");
        EXPECT_EQ(job.view.status, c.status);
        EXPECT_EQ(job.view.error, c.job_error);
        EXPECT_EQ(job.view.stages[0].status, S::Done);
        EXPECT_EQ(job.view.stages[1].error, c.stage_error);
        EXPECT_EQ(job.view.stages[1].status, c.active_stage ? S::Failed : S::Queued);
        EXPECT_FALSE(job.view.stages[1].finished_at);
    }
}

TEST(TrainingFailureChange, ResumeQueuesFailedStagesOnly) {
    auto job =
        new_job("tj-1-aaaaaa", {TrainingCategory::Groove}, TrainingVisibility::Private, "/s", "/f");
    job.view.status = TrainingJobStatus::Failed;
    job.view.error = "boom";
    job.view.stages[0].status = S::Done;
    job.view.stages[1].status = S::Failed;
    job.view.stages[1].percent = quarn_json::Finite(40.0);
    job.view.stages[1].error = "boom";
    reset_for_resume(job, 99);
    EXPECT_EQ(job.view.status, TrainingJobStatus::Running);
    EXPECT_FALSE(job.view.error);
    EXPECT_EQ(job.view.updated_at, 99);
    EXPECT_EQ(job.view.stages[0].status, S::Done);
    EXPECT_EQ(job.view.stages[1].status, S::Queued);
    EXPECT_EQ(static_cast<double>(job.view.stages[1].percent), 0.0);
    EXPECT_FALSE(job.view.stages[1].error);
}

// A registrar that records its calls and, when asked, holds each call until let go.
class TestRegistrar final : public LocalRegistrar {
public:
    std::optional<std::string> failure;
    bool hold = false;

    asio::awaitable<TrainingResult<void>> register_local(TrainingJobRecord record) override {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
        }
        changed_.notify_all();
        if (hold) co_await gate_.wait_after(0);
        if (failure) co_return std::unexpected(TrainingError::msg(*failure));
        co_return TrainingResult<void>{};
    }
    bool wait_called() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return !records_.empty(); });
    }
    void let_go() { gate_.notify_all(); }
    std::vector<TrainingJobRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TrainingJobRecord> records_;
    quarn_async::Notify gate_;
};

class TrainingRun : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<WatchedStore>(dir.path() / "training" / "jobs.json");
    }
    void TearDown() override { runtime.shutdown(); }

    TrainingPipeline make(bool with_registrar = true) {
        TrainingPipelineDeps deps;
        deps.store = store;
        deps.sidecar = sidecar;
        deps.lock = lock;
        deps.host = host;
        deps.hasher = std::make_shared<const quarn_storage::hash::Sha256FileHasher>();
        deps.clock = [] { return std::int64_t{1'800'000'000'000}; };
        if (with_registrar) deps.registrar = registrar;
        deps.on_awaiting_upload = [this](std::string id) {
            std::lock_guard guard(awaiting_mutex);
            awaiting.push_back(std::move(id));
        };
        deps.executor = runtime.executor();
        return TrainingPipeline(std::move(deps));
    }
    TrainingResult<TrainingJobView> start(TrainingPipeline& p, TrainingJobRecord job) {
        return runtime.sync([&] { return p.start(std::move(job)); });
    }
    // Waits until the run has written the job in a final state.
    bool wait_final(const std::string& id, TrainingJobStatus status) {
        return store->wait_written(
            id, [&](const TrainingJobRecord& job) { return job.view.status == status; });
    }
    TrainingJobRecord private_job(std::string id) {
        return new_job(std::move(id), {TrainingCategory::Texture}, TrainingVisibility::Private,
                       dir.path() / "scratch", dir.path() / "songs");
    }
    std::vector<std::string> awaited() {
        std::lock_guard guard(awaiting_mutex);
        return awaiting;
    }

    quarn_test::TempDir dir;
    TestRuntime runtime;
    std::shared_ptr<WatchedStore> store;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<TestLock> lock = std::make_shared<TestLock>();
    std::shared_ptr<CountingSidecar> sidecar = std::make_shared<CountingSidecar>();
    std::shared_ptr<TestRegistrar> registrar = std::make_shared<TestRegistrar>();
    std::mutex awaiting_mutex;
    std::vector<std::string> awaiting;
};

TEST_F(TrainingRun, RefusedGpuFailsTheJobWithTheLocksTextAndStillStopsTheSidecar) {
    lock->refusal = "The GPU is busy with a generation.";
    auto p = make();
    ASSERT_TRUE(start(p, private_job("tj-a-000001")));
    ASSERT_TRUE(wait_final("tj-a-000001", TrainingJobStatus::Failed));
    const auto job = p.get_record("tj-a-000001");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->view.error, "The GPU is busy with a generation.");
    for (const auto& s : job->view.stages)
        EXPECT_EQ(s.status, S::Queued); // none was started
    EXPECT_EQ(sidecar->starts.load(), 0);
    EXPECT_EQ(sidecar->stops.load(), 1);
    EXPECT_FALSE(p.active_job_id());

    // the claim is gone: the next start is accepted
    lock->refusal.reset();
    auto next = private_job("tj-a-000002");
    done_before(next, N::Register);
    ASSERT_TRUE(start(p, std::move(next)));
    EXPECT_TRUE(wait_final("tj-a-000002", TrainingJobStatus::Saved));
}

TEST_F(TrainingRun, SidecarThatDoesNotStartFailsTheJobAndGivesTheGpuBack) {
    sidecar->start_failure = "sidecar exited before healthy (code=3 signal=null)";
    auto p = make();
    ASSERT_TRUE(start(p, private_job("tj-b-000001")));
    ASSERT_TRUE(wait_final("tj-b-000001", TrainingJobStatus::Failed));
    EXPECT_EQ(p.get_record("tj-b-000001")->view.error, *sidecar->start_failure);
    EXPECT_EQ(lock->taken.load(), 1);
    EXPECT_FALSE(lock->held());
    EXPECT_EQ(sidecar->stops.load(), 1);
}

TEST_F(TrainingRun, PrivateJobRegistersItsStylesAndEndsSaved) {
    auto p = make();
    auto job = private_job("tj-c-000001");
    done_before(job, N::Register);
    ASSERT_TRUE(start(p, std::move(job)));
    ASSERT_TRUE(wait_final("tj-c-000001", TrainingJobStatus::Saved));
    const auto done = p.get_record("tj-c-000001");
    EXPECT_EQ(stage_of(done->view, N::Register)->status, S::Done);
    EXPECT_EQ(stage_of(done->view, N::Register)->finished_at, 1'800'000'000'000);
    ASSERT_EQ(registrar->records().size(), 1u);
    // the registrar sees the stage active, as the run left it when it began
    EXPECT_EQ(stage_of(registrar->records()[0].view, N::Register)->status, S::Active);
    EXPECT_TRUE(awaited().empty());
    EXPECT_FALSE(lock->held());
}

TEST_F(TrainingRun, RegistrationFailuresFailTheJobWithTheirText) {
    struct Case {
        bool with_registrar;
        std::optional<std::string> failure;
        std::string text;
    } cases[] = {{false, std::nullopt, std::string(kNoRegistrar)},
                 {true, "the style library is full", "the style library is full"}};
    int n = 0;
    for (const auto& c : cases) {
        registrar->failure = c.failure;
        auto p = make(c.with_registrar);
        const std::string id = "tj-d-00000" + std::to_string(n++);
        auto job = private_job(id);
        done_before(job, N::Register);
        ASSERT_TRUE(start(p, std::move(job)));
        ASSERT_TRUE(wait_final(id, TrainingJobStatus::Failed));
        const auto failed = p.get_record(id);
        EXPECT_EQ(failed->view.error, c.text);
        EXPECT_EQ(stage_of(failed->view, N::Register)->status, S::Failed);
        EXPECT_EQ(stage_of(failed->view, N::Register)->error, c.text);
    }
}

TEST_F(TrainingRun, CommunityJobWhoseLocalStagesAreDoneAwaitsItsUpload) {
    auto p = make();
    auto job = new_job("tj-e-000001", {TrainingCategory::Groove}, TrainingVisibility::Community,
                       dir.path() / "scratch", dir.path() / "songs");
    done_before(job, N::Upload);
    ASSERT_TRUE(start(p, std::move(job)));
    ASSERT_TRUE(wait_final("tj-e-000001", TrainingJobStatus::AwaitingUpload));
    ASSERT_TRUE(quarn_test::eventually([&] { return !awaited().empty(); }, kWaitLimit));
    EXPECT_EQ(awaited(), std::vector<std::string>{"tj-e-000001"});
    const auto view = p.get_record("tj-e-000001")->view;
    EXPECT_EQ(stage_of(view, N::Upload)->status, S::Queued);
    EXPECT_EQ(sidecar->starts.load(), 1);
    EXPECT_EQ(sidecar->stops.load(), 1);
}

TEST_F(TrainingRun, StartResumeAndCancelRefusals) {
    registrar->hold = true;
    auto p = make();
    auto running = private_job("tj-f-000001");
    done_before(running, N::Register);
    ASSERT_TRUE(start(p, std::move(running)));
    ASSERT_TRUE(registrar->wait_called());
    // the save begun with the stage is in before the refusals are counted
    ASSERT_TRUE(store->wait_written("tj-f-000001", [](const TrainingJobRecord& j) {
        return stage_of(j.view, N::Register)->status == S::Active;
    }));
    const auto writes_before = store->writes().size();

    struct Case {
        std::string what;
        std::function<TrainingResult<TrainingJobView>()> call;
        std::string text;
    } cases[] = {
        {"a second start", [&] { return start(p, private_job("tj-f-000002")); },
         std::string(kAlreadyRunning)},
        {"a resume while running",
         [&] { return runtime.sync([&] { return p.resume("tj-f-000001"); }); },
         std::string(kAlreadyRunning)},
    };
    for (auto& c : cases) {
        auto refused = c.call();
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().display(), c.text) << c.what;
    }
    EXPECT_EQ(p.list().size(), 1u);
    EXPECT_EQ(store->writes().size(), writes_before);
    auto other = p.cancel("tj-f-000002");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), kNotRunning);

    registrar->let_go();
    ASSERT_TRUE(wait_final("tj-f-000001", TrainingJobStatus::Saved));

    auto no_category = private_job("tj-f-000003");
    no_category.view.categories.clear();
    auto refused = start(p, std::move(no_category));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), kChooseCategory);

    for (auto [id, text] : {std::pair{"tj-f-000001", std::string(kOnlyInterruptedOrFailed)},
                            std::pair{"tj-nope", std::string("unknown training job tj-nope")}}) {
        auto r = runtime.sync([&, id = std::string(id)] { return p.resume(id); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), text);
    }
    EXPECT_EQ(p.list().size(), 1u);
}

// A client whose stages succeed at once; on the given stage it first cancels the job, as a user
// pressing cancel just as the stage ends.
class CancellingClient final : public TrainingSidecarClient {
public:
    CancellingClient(TrainingPipeline& pipeline, std::string on_stage)
        : pipeline_(pipeline), on_stage_(std::move(on_stage)) {}
    asio::awaitable<TrainingResult<quarn_json::Value>> props() override {
        co_return quarn_json::Value();
    }
    asio::awaitable<TrainingResult<quarn_json::Value>>
    run_stage(std::string stage, std::string job_id, quarn_json::Object,
              sidecar_client::StageRunOptions) override {
        if (stage == on_stage_) (void)pipeline_.cancel(job_id.substr(0, job_id.find(':')));
        co_return quarn_json::Value();
    }
    asio::awaitable<void> cancel(std::string) override { co_return; }

private:
    TrainingPipeline& pipeline_;
    std::string on_stage_;
};

TEST_F(TrainingRun, CancelBetweenTwoStagesStartsNoFurtherStage) {
    auto p = make();
    sidecar->given_client = std::make_shared<CancellingClient>(p, "stems");
    auto job = private_job("tj-h-000001");
    done_before(job, N::Stems);
    ASSERT_TRUE(start(p, std::move(job)));
    ASSERT_TRUE(wait_final("tj-h-000001", TrainingJobStatus::Cancelled));
    const auto view = p.get_record("tj-h-000001")->view;
    EXPECT_EQ(stage_of(view, N::Stems)->status, S::Done); // it ended before the cancel was seen
    EXPECT_EQ(stage_of(view, N::Tag)->status, S::Queued);
    for (const auto& s : view.stages)
        EXPECT_NE(s.status, S::Failed);
    EXPECT_FALSE(view.error);
    EXPECT_FALSE(lock->held());
    EXPECT_EQ(sidecar->stops.load(), 1);
}

TEST_F(TrainingRun, AJobDeletedDuringItsRunEndsTheRunAndLeavesTheOthers) {
    registrar->hold = true;
    auto p = make();
    {
        auto locked = p.inner()->state();
        locked.state.jobs.push_back(private_job("tj-i-000000"));
        locked.state.jobs.back().view.status = TrainingJobStatus::Saved;
    }
    auto job = private_job("tj-i-000001");
    done_before(job, N::Register);
    ASSERT_TRUE(start(p, std::move(job)));
    ASSERT_TRUE(registrar->wait_called());
    {
        auto locked = p.inner()->state();
        std::erase_if(locked.state.jobs,
                      [](const TrainingJobRecord& j) { return j.view.id == "tj-i-000001"; });
    }
    const auto others = p.list();
    registrar->let_go();
    ASSERT_TRUE(quarn_test::eventually([&] { return !lock->held() && sidecar->stops.load() == 1; },
                                       kWaitLimit));
    EXPECT_FALSE(p.active_job_id());
    EXPECT_EQ(p.list(), others);
    EXPECT_FALSE(p.get_record("tj-i-000001"));
}

TEST_F(TrainingRun, RemoveRefusesTheRunningJobAndSavesTheListWithoutTheRemovedOne) {
    registrar->hold = true;
    auto p = make();
    {
        auto locked = p.inner()->state();
        locked.state.jobs.push_back(private_job("tj-r-000000"));
        locked.state.jobs.back().view.status = TrainingJobStatus::Saved;
    }
    auto job = private_job("tj-r-000001");
    done_before(job, N::Register);
    ASSERT_TRUE(start(p, std::move(job)));
    ASSERT_TRUE(registrar->wait_called());

    auto refused = runtime.sync([&] { return p.remove("tj-r-000001"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "cancel the training before deleting it");
    EXPECT_TRUE(p.get_record("tj-r-000001"));

    const auto lists = host->lists();
    auto removed = runtime.sync([&] { return p.remove("tj-r-000000"); });
    ASSERT_TRUE(removed);
    ASSERT_TRUE(*removed);
    EXPECT_EQ((*removed)->view.id, "tj-r-000000");
    EXPECT_EQ((*removed)->view.status, TrainingJobStatus::Saved);
    EXPECT_FALSE(p.get_record("tj-r-000000"));
    EXPECT_GT(host->lists(), lists); // the shorter list was published
    // "jobs.json" holds the list without it before the caller removes any file.
    auto reread = runtime.sync([&] { return store->load(); });
    ASSERT_EQ(reread.document.jobs.size(), 1u);
    EXPECT_EQ(reread.document.jobs[0].view.id, "tj-r-000001");

    auto unknown = runtime.sync([&] { return p.remove("tj-none"); });
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_EQ(p.list().size(), 1u);

    registrar->let_go();
    ASSERT_TRUE(wait_final("tj-r-000001", TrainingJobStatus::Saved));
}

TEST_F(TrainingRun, ResumedFailedJobRunsAgainFromItsFailedStage) {
    registrar->failure = "the style library is full";
    auto p = make();
    auto job = private_job("tj-g-000001");
    done_before(job, N::Register);
    ASSERT_TRUE(start(p, std::move(job)));
    ASSERT_TRUE(wait_final("tj-g-000001", TrainingJobStatus::Failed));

    registrar->failure.reset();
    auto resumed = runtime.sync([&] { return p.resume("tj-g-000001"); });
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->status, TrainingJobStatus::Running);
    EXPECT_FALSE(resumed->error);
    EXPECT_EQ(stage_of(*resumed, N::Register)->status, S::Queued);
    ASSERT_TRUE(wait_final("tj-g-000001", TrainingJobStatus::Saved));
    EXPECT_EQ(registrar->records().size(), 2u);
}

TEST(TrainingPipelineJobs, AChangeOfAnUnknownJobChangesNothing) {
    TrainingPipeline p({});
    {
        auto locked = p.inner()->state();
        locked.state.jobs.push_back(new_job("tj-1-aaaaaa", {TrainingCategory::Texture},
                                            TrainingVisibility::Private, "/s", "/f"));
    }
    const auto before = p.list();
    bool called = false;
    auto r = p.inner()->with_job("tj-1-aaaaab", [&](TrainingJobRecord&) { called = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unknown training job tj-1-aaaaab");
    EXPECT_FALSE(called);
    EXPECT_EQ(p.list(), before);
    EXPECT_FALSE(p.get_record("tj-1-aaaaab"));
}

// A store whose first write waits until the test lets it go, counting writes in progress.
class GatedStore final : public store::TrainingStore {
public:
    asio::awaitable<store::LoadedTrainingDocument> load() override {
        co_return store::LoadedTrainingDocument{};
    }
    asio::awaitable<TrainingResult<void>> replace(store::TrainingDocument document) override {
        const int now_in = ++inside;
        max_inside = std::max(max_inside.load(), now_in);
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = documents.empty();
            documents.push_back(document);
        }
        entered.notify_all();
        if (first) co_await gate.wait_after(0);
        --inside;
        {
            std::lock_guard lock(mutex);
            ++finished;
        }
        entered.notify_all();
        co_return TrainingResult<void>{};
    }
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return entered.wait_for(lock, kWaitLimit, done);
    }

    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::mutex mutex;
    std::condition_variable entered;
    std::vector<store::TrainingDocument> documents;
    int finished = 0;
    quarn_async::Notify gate;
};

TEST(TrainingSave, TwoSavesWriteOneAfterTheOtherAndTheSecondCarriesLaterChanges) {
    TestRuntime runtime;
    auto gated = std::make_shared<GatedStore>();
    TrainingPipelineDeps deps;
    deps.store = gated;
    deps.host = std::make_shared<RecordingHost>();
    deps.executor = runtime.executor();
    TrainingPipeline p(std::move(deps));
    {
        auto locked = p.inner()->state();
        locked.state.jobs.push_back(new_job("tj-1-aaaaaa", {TrainingCategory::Texture},
                                            TrainingVisibility::Private, "/s", "/f"));
    }
    p.inner()->save_detached();
    ASSERT_TRUE(gated->wait([&] { return gated->documents.size() == 1; }));
    ASSERT_TRUE(
        p.inner()->with_job("tj-1-aaaaaa", [](TrainingJobRecord& j) { j.view.name = "renamed"; }));
    p.inner()->save_detached();
    gated->gate.notify_all();
    ASSERT_TRUE(gated->wait([&] { return gated->finished == 2; }));
    EXPECT_EQ(gated->max_inside.load(), 1);
    std::lock_guard lock(gated->mutex);
    EXPECT_EQ(gated->documents[0].jobs[0].view.name, "dusty-tapes");
    EXPECT_EQ(gated->documents[1].jobs[0].view.name, "renamed");
    runtime.shutdown();
}

TEST(TrainingSave, AFailedSaveShowsOnTheChangedJobUntilASaveSucceeds) {
    quarn_test::TempDir dir;
    TestRuntime runtime;
    const fs::path folder = dir.path() / "training";
    fs::create_directories(folder);
    auto file = std::make_shared<WatchedStore>(folder / "jobs.json");
    auto host = std::make_shared<RecordingHost>();
    TrainingPipelineDeps deps;
    deps.store = file;
    deps.host = host;
    deps.executor = runtime.executor();
    TrainingPipeline p(std::move(deps));
    for (const char* id : {"tj-1-aaaaaa", "tj-1-bbbbbb"}) {
        auto locked = p.inner()->state();
        locked.state.jobs.push_back(
            new_job(id, {TrainingCategory::Texture}, TrainingVisibility::Private, "/s", "/f"));
        locked.state.mark_changed(id);
    }
    runtime.sync([&] { return p.inner()->save(); });
    for (const auto& view : p.list())
        EXPECT_FALSE(view.error);

    // the training folder becomes a file: the next write cannot happen
    fs::remove_all(folder);
    std::ofstream(folder) << "in the way";
    ASSERT_TRUE(
        p.inner()->with_job("tj-1-aaaaaa", [](TrainingJobRecord& j) { j.view.error = "boom"; }));
    const auto lists = host->lists();
    runtime.sync([&] { return p.inner()->save(); });
    ASSERT_FALSE(file->writes().back().ok);
    EXPECT_GT(host->lists(), lists); // the failure was published
    auto views = p.list();
    ASSERT_TRUE(views[0].error);
    EXPECT_TRUE(views[0].error->starts_with("boom " + std::string(kUnsavedPrefix)))
        << *views[0].error;
    EXPECT_FALSE(views[1].error);                               // nothing of it was lost
    EXPECT_EQ(p.get_record("tj-1-aaaaaa")->view.error, "boom"); // the note is not stored

    fs::remove(folder);
    fs::create_directories(folder);
    runtime.sync([&] { return p.inner()->save(); });
    ASSERT_TRUE(file->writes().back().ok);
    views = p.list();
    EXPECT_EQ(views[0].error, "boom");
    auto reread = runtime.sync([&] { return file->load(); });
    ASSERT_EQ(reread.document.jobs.size(), 2u);
    EXPECT_EQ(reread.document.jobs[0].view.error, "boom");
    runtime.shutdown();
}

} // namespace
} // namespace quarn_training::testing
