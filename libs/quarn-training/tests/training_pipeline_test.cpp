// The training pipeline's own rules: the stage plan, job ids, the failure change, a change of an
// unknown job, and ordered saves of a real "jobs.json" whose failure shows on the jobs it
// concerns.
#include "training_run_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <vector>

namespace quarn_training::testing::training_pipeline_test {
namespace {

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
} // namespace quarn_training::testing::training_pipeline_test
