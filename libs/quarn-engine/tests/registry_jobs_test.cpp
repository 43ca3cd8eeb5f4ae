// The engine registry's jobs: the job table and the active job, running jobs that keep their
// driver, unknown jobs, a registry without a first-generation driver, aborts, start failures,
// and concurrent starts and settles.
#include "engine_registry_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace registry_test {
namespace {

TEST_F(Registry, JobTableAndActiveJob) {
    host_->put("vx.a", second_gen("vx.a"));
    const std::string first = start();
    const std::string second = start();
    EXPECT_EQ(first, "v2:vx.a-1");
    EXPECT_EQ(second, "v2:vx.a-2");
    EXPECT_EQ(registry_->active_job(), (ActiveJob{second, "vx.a"}));
    EXPECT_EQ(registry_->active_engine_id(), "vx.a");

    auto driver = factory_->v2("vx.a");
    driver->settle(first);
    drain();
    EXPECT_EQ(registry_->active_job(), (ActiveJob{second, "vx.a"})) << "the first leaves it";
    driver->settle(second);
    drain();
    EXPECT_EQ(registry_->active_job(), std::nullopt);

    // Settled jobs are gone from the table: finding them again means asking the drivers.
    const int asked = driver->job_state_calls;
    EXPECT_EQ(registry_->driver_of_job(first), driver);
    EXPECT_GT(driver->job_state_calls, asked);
}

TEST_F(Registry, RunningJobsKeepTheirDriverWhenTheSelectionChanges) {
    host_->put("vx.a", second_gen("vx.a"));
    host_->put("vx.b", second_gen("vx.b"));
    const std::string job = start();
    ASSERT_TRUE(registry_->select_engine("vx.b"));
    auto a = factory_->v2("vx.a");

    const int asked = a->job_state_calls;
    EXPECT_EQ(registry_->driver_of_job(job), a);
    EXPECT_EQ(a->job_state_calls, asked) << "found in the job table, nobody asked";
    EXPECT_EQ(registry_->blueprint(job), "v2:vx.a:" + job);
    ASSERT_TRUE(registry_->job_state(job));
    ASSERT_TRUE(await(registry_->cancel_direct(job)));
    EXPECT_EQ(a->cancelled_jobs(), std::vector<std::string>{job});
    EXPECT_EQ(registry_->active_engine_id(), "vx.a") << "until the job settles";
    auto summaries = registry_->list_engine_summaries();
    EXPECT_EQ(summaries[0].readiness, EngineReadiness::Busy);
    EXPECT_TRUE(summaries[1].selected);

    // Calls that name no job use the new selection at once.
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), "v2:vx.b refuses");
    const std::string next = start();
    EXPECT_EQ(next, "v2:vx.b-1");

    a->settle(job);
    drain();
    auto state = await(registry_->settled(job));
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->status, JobStatus::Done);
    EXPECT_EQ(registry_->active_engine_id(), "vx.b");
}

TEST_F(Registry, UnknownJobsAreLookedForInEveryDriverThenGoToTheFirstGeneration) {
    host_->put("vx.a", second_gen("vx.a"));
    host_->put("vx.b", second_gen("vx.b"));
    for (const auto& e : registry_->installed_engines())
        registry_->driver_for(e);
    auto a = factory_->v2("vx.a");
    auto b = factory_->v2("vx.b");
    b->adopt("recovered");
    EXPECT_EQ(registry_->driver_of_job("recovered"), b);

    const int ace_before = factory_->ace->job_state_calls;
    const int a_before = a->job_state_calls;
    const int b_before = b->job_state_calls;
    EXPECT_EQ(registry_->driver_of_job("nobody"), factory_->ace);
    EXPECT_EQ(factory_->ace->job_state_calls, ace_before + 1);
    EXPECT_EQ(a->job_state_calls, a_before + 1);
    EXPECT_EQ(b->job_state_calls, b_before + 1);
    auto state = registry_->job_state("nobody");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "ace does not know nobody");
    auto settled = await(registry_->settled("nobody"));
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
}

// A registry whose factory gave no first-generation driver answers errors where it would have
// called that driver; the second-generation drivers still serve their packs.
TEST_F(Registry, WithoutAFirstGenerationDriverCallsAnswerErrors) {
    factory_->ace = nullptr;
    registry_ = std::make_shared<EngineRegistry>(host_, factory_, defaults_, io_.get_executor());
    const std::string missing = "no first-generation engine driver is available";

    // No engine installed: what would go to the first-generation driver.
    auto info = await(registry_->engine_info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, missing);
    EXPECT_EQ(registry_->request_error(quarn_json::Value(nullptr)), missing);
    auto resolved = await(registry_->resolve_queued_request(request()));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, missing);
    auto pair = await(registry_->resolve_comparison_pair(request(), {}));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, missing);
    EXPECT_FALSE(registry_->valid_blueprint("anything"));
    EXPECT_FALSE(registry_->is_comparison_control(request()));
    EXPECT_EQ(registry_->comparison_recipe_error(request(), request()), missing);
    factory_->v2_canonical_error = "v2 refuses";
    EXPECT_EQ(registry_->canonical_request_error(quarn_json::Value(nullptr)), "v2 refuses");
    factory_->v2_canonical_error.reset();
    EXPECT_EQ(registry_->canonical_request_error(quarn_json::Value(nullptr)), std::nullopt);

    // A job nobody knows.
    auto owner = registry_->driver_of_job("nobody");
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().display(), "no engine driver knows job nobody");
    auto state = registry_->job_state("nobody");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "no engine driver knows job nobody");
    auto settled = await(registry_->settled("nobody"));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message, "no engine driver knows job nobody");
    auto cancelled = await(registry_->cancel_direct("nobody"));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "no engine driver knows job nobody");
    EXPECT_EQ(registry_->blueprint("nobody"), std::nullopt);
    EXPECT_EQ(await(registry_->abort_active("sidecar_lost", "gone")),
              ProviderResult<std::optional<std::string>>(std::optional<std::string>{}));

    // A selected first-generation engine cannot start; a second-generation one runs as ever.
    host_->put("vx.first", first_gen("vx.first"));
    host_->put("vx.a", second_gen("vx.a"));
    registry_->invalidate_installed();
    EXPECT_EQ(registry_->start_generate(request(), std::nullopt),
              StartResult(std::unexpected(missing)));
    EXPECT_EQ(registry_->active_job(), std::nullopt);
    ASSERT_TRUE(registry_->select_engine("vx.a"));
    const std::string job = start();
    EXPECT_EQ(job, "v2:vx.a-1");
    auto a = factory_->v2("vx.a");
    EXPECT_EQ(registry_->all_drivers(), (std::vector<Driver>{a}));
    EXPECT_EQ(registry_->driver_of_job(job), a);
    EXPECT_TRUE(registry_->job_state(job));
    a->adopt("recovered");
    EXPECT_EQ(registry_->driver_of_job("recovered"), a);
}

TEST_F(Registry, AbortActiveAsksEveryDriverInOrder) {
    host_->put("vx.a", second_gen("vx.a"));
    registry_->driver_for(registry_->installed_engines()[0]);
    auto a = factory_->v2("vx.a");
    struct Case {
        ProviderResult<std::optional<std::string>> ace;
        ProviderResult<std::optional<std::string>> v2;
        ProviderResult<std::optional<std::string>> expected;
        int v2_calls;
    } cases[] = {
        {std::optional<std::string>{}, std::optional<std::string>{}, std::optional<std::string>{},
         1},
        {std::optional<std::string>("ace-job"), std::optional<std::string>("v2-job"),
         std::optional<std::string>("ace-job"), 0},
        {std::optional<std::string>{}, std::optional<std::string>("v2-job"),
         std::optional<std::string>("v2-job"), 1},
        {std::unexpected(EngineProviderError{"lost", "x"}), std::optional<std::string>("v2-job"),
         std::unexpected(EngineProviderError{"lost", "x"}), 0},
    };
    for (const auto& c : cases) {
        factory_->ace->abort_answer = c.ace;
        a->abort_answer = c.v2;
        a->abort_calls = 0;
        auto r = await(registry_->abort_active("sidecar_lost",
                                               "The engine sidecar exited during generation."));
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(a->abort_calls, c.v2_calls);
    }
}

TEST_F(Registry, StartFailuresAreGivenBackAndNothingIsRecorded) {
    host_->put("vx.a", second_gen("vx.a"));
    registry_->driver_for(registry_->installed_engines()[0]);
    factory_->v2("vx.a")->refuse_start = "this engine does not support blind comparisons";
    auto r = registry_->start_generate_for(request(), "blueprint", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, StartResult(std::unexpected("this engine does not support blind comparisons")));
    EXPECT_EQ(factory_->v2("vx.a")->blueprints.back(), "blueprint");
    EXPECT_EQ(registry_->active_job(), std::nullopt);
    EXPECT_EQ(registry_->start_generate(request(), std::nullopt),
              StartResult(std::unexpected("this engine does not support blind comparisons")));
}

TEST_F(Registry, ConcurrentStartsAndSettlesKeepTheTableConsistent) {
    host_->put("vx.a", second_gen("vx.a"));
    std::vector<std::string> jobs(64);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < 64; i += 4) {
                    auto r = registry_->start_generate(request(), std::nullopt);
                    jobs[static_cast<std::size_t>(i)] = r ? *r : std::string();
                }
            });
        for (auto& th : threads)
            th.join();
    }
    auto driver = factory_->v2("vx.a");
    for (const auto& job : jobs) {
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(registry_->driver_of_job(job), driver);
    }
    const int asked = driver->job_state_calls;
    driver->settle_all();
    drain();
    EXPECT_EQ(registry_->active_job(), std::nullopt);
    registry_->driver_of_job(jobs[0]);
    EXPECT_EQ(driver->job_state_calls, asked + 1) << "no longer in the table: asked again";
}

} // namespace
} // namespace registry_test
