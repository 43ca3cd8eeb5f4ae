// Training runs through the pipeline: a refused GPU, a sidecar that does not start, registration
// of a private job's styles and its failures, a community job awaiting its upload, the refusals
// of start, resume, cancel and remove, a cancel between stages, a job deleted during its run, and
// a failed job resumed from its failed stage.
#include "training_run_support.hpp"

#include <gtest/gtest.h>

namespace quarn_training::testing::training_pipeline_test {
namespace {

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

} // namespace
} // namespace quarn_training::testing::training_pipeline_test
