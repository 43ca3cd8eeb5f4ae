// The stem job runner beside the rest of the program: a plug-in change cancels the running job,
// removing a track waits for the runner, bounded waits for a runner that does not let go, start-up
// ends interrupted jobs, and the job ids and the clock.
#include "stem_host_support.hpp"

#include <gtest/gtest.h>

namespace host_test {
namespace {

TEST_F(StemHostTest, PluginChangeCancelsTheRunningJob) {
    fakes.start("vx.sep", "never-finish");
    probe();
    add_track("t1");
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "separating"; }));
    // The lease is granted once the job has let go of the plug-in.
    auto lease = rt.sync([&] { return h->acquire_plugin_mutation("vx.sep"); });
    ASSERT_TRUE(lease) << lease.error().display();
    EXPECT_FALSE(h->job_running_on("vx.sep"));
    EXPECT_EQ(h->job("t1")->status, StemJobStatus::Cancelled);
    EXPECT_EQ(split(*h, "t1").error().display(), host::kSeparatorUpdating);
    // Two leases share the mark: the first one cleared removes it.
    auto second = rt.sync([&] { return h->acquire_plugin_mutation("vx.sep"); });
    ASSERT_TRUE(second);
    lease->clear();
    lease->clear();
    EXPECT_FALSE(h->is_mutating("vx.sep"));
}

TEST_F(StemHostTest, RemovingATrackWaitsForTheRunner) {
    fakes.start("vx.sep", "never-finish");
    probe();
    add_track("t1");
    add_track("t2");
    auto h = make();
    gate->open = false;
    ASSERT_TRUE(split(*h, "t2"));
    rt.sync([&] { return h->cancel("t2"); });
    gate->open = true;
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "separating"; }));
    auto removed = rt.sync([&] { return h->remove_track("t1"); });
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_FALSE(h->job_running_on("vx.sep"));
    EXPECT_FALSE(h->job("t1"));
    EXPECT_FALSE(store->job("t1"));
    // The other track's job stays, in memory and on disk.
    EXPECT_TRUE(h->job("t2"));
    const auto jobs = stored().at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].at("trackId").as_string(), "t2");
    // A track without jobs is removed at once.
    EXPECT_TRUE(rt.sync([&] { return h->remove_track("t9"); }));
}

TEST_F(StemHostTest, WaitsForARunnerThatDoesNotLetGoAreBounded) {
    // Polls are accepted and never answered, so the runner stays in the request for its 10 s of
    // real time. Both bounded waits must end well inside that, even on a loaded machine: each check
    // moves the clock on by a hundred times its length (a few dozen checks, not thousands).
    clock->stride = 100;
    fakes.start("vx.sep", "hang");
    probe();
    add_track("t1");
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "decoding"; }));
    // The runner is inside its first poll.
    ASSERT_TRUE(eventually([&] { return fakes.count("vx.sep", "GET /v2/jobs/job1") == 1; }));
    auto removed = rt.sync([&] { return h->remove_track("t1"); });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), host::kStopTimedOut);
    auto lease = rt.sync([&] { return h->acquire_plugin_mutation("vx.sep"); });
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().display(), host::kStopTimedOut);
    // A lease that was not granted leaves no mark behind.
    EXPECT_FALSE(h->is_mutating("vx.sep"));
    // The job is still the runner's, and known.
    EXPECT_TRUE(h->job_running_on("vx.sep"));
    EXPECT_TRUE(h->job("t1"));
    fakes.stop("vx.sep");
    auto ended = wait_final(*h, "t1");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, StemJobStatus::Cancelled);
}

TEST_F(StemHostTest, StartUpEndsInterruptedJobs) {
    fakes.start("vx.sep", "ok");
    const fs::path audio = add_track("t1");
    const fs::path staging = audio.parent_path() / "stems" / ".staging" / "old1";
    quarn_test::write_file(staging / "vocals.wav", "partial");
    auto job = [](const char* id, const char* track, const char* status) {
        return std::string(R"({"id":")") + id + R"(","trackId":")" + track +
               R"(","providerId":"vx.sep","providerName":"S","providerVersion":"1.0.0",)"
               R"("backend":"auto","sourceSha256":")" +
               std::string(64, 'a') + R"(","status":")" + status +
               R"(","progress":0.5,"createdAt":1,"updatedAt":2,"extra":"kept"})";
    };
    quarn_test::write_file(dir / "data" / "stem-jobs.json",
                           R"({"version":1,"settings":{"backend":"auto"},"jobs":[)" +
                               job("old1", "t1", "running") + "," + job("old2", "t2", "queued") +
                               "," + job("old3", "t3", "done") + "]}");
    auto h = make();
    EXPECT_FALSE(fs::exists(staging));
    for (const char* t : {"t1", "t2"}) {
        auto j = h->job(t);
        ASSERT_TRUE(j) << t;
        EXPECT_EQ(j->status, StemJobStatus::Error) << t;
        EXPECT_EQ(j->error, host::kInterrupted) << t;
    }
    EXPECT_EQ(h->job("t3")->status, StemJobStatus::Done);
    const auto jobs = stored().at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2].at("status").as_string(), "error");
    EXPECT_EQ(jobs[2].at("extra").as_string(), "kept");
    // No separator was asked anything.
    EXPECT_TRUE(fakes.starts("vx.sep").empty());
}

TEST(StemHostIds, RandomJobIdsAndTheClock) {
    const auto a = host::random_job_id();
    const auto b = host::random_job_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    EXPECT_TRUE(quarn_stems::ids::is_transform_job_id_str(a));
    const auto now = host::SystemClock().now();
    EXPECT_GT(now, 1600000000000);
}

} // namespace
} // namespace host_test
