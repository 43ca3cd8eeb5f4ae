// What holds back, stops or ends a processor job: the checks before the start, audio changed during
// the analysis, cancelling a track, a requeued job, a plug-in under change, an attempt that never
// ends, the idle gate, jobs left running at start-up, and nothing before initialisation.
#include "processor_scheduler_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace scheduler_test {
namespace {

TEST_F(SchedulerTest, ChecksBeforeTheStart) {
    provider("vx.ok", "ok");
    init();
    deps->gate = false;
    defaults("vx.ok", "vx.ok");
    for (auto t : {"old-version", "no-input", "mp3", "changed", "unhashable", "fine"})
        track(t);
    for (auto t : {"old-version", "no-input", "mp3", "changed", "unhashable", "fine"})
        enqueue(t);
    // What changed since the jobs were made.
    auto old = jobs_of("old-version")[0];
    old.view.plugin_version = "0.9.0";
    ASSERT_TRUE(rt.sync([&] { return sched->store().save_job(old); }));
    deps->set_input(ProcessorInput{"mp3", (dir / "mp3.wav").string(), "mp3"});
    deps->set_input(ProcessorInput{"no-input", "", "wav"});
    quarn_test::write_file(dir / "changed.wav", "RIFF new audio");
    fs::remove(dir / "unhashable.wav");
    deps->gate = true;
    sched->kick();

    const auto expect = [&](const std::string& t, ProcessorJobStatus status,
                            std::optional<ProcessorErrorV1> error) {
        const auto j = wait_settled(jobs_of(t)[0].view.id);
        EXPECT_EQ(j.view.status, status) << t;
        EXPECT_EQ(j.view.error, error) << t;
        EXPECT_EQ(j.view.attempts, 0u) << t;
    };
    const ProcessorErrorV1 unavailable{"source_unavailable", "track audio is unavailable", false};
    expect("old-version", ProcessorJobStatus::Error,
           ProcessorErrorV1{"provider_unavailable", "selected processor is unavailable", true});
    expect("mp3", ProcessorJobStatus::Cancelled, unavailable);
    expect("no-input", ProcessorJobStatus::Cancelled, unavailable);
    expect("unhashable", ProcessorJobStatus::Cancelled, unavailable);
    expect("changed", ProcessorJobStatus::Error,
           ProcessorErrorV1{"source_changed", "track audio changed before analysis", true});
    // The queue did not stall behind them.
    EXPECT_EQ(wait_settled(jobs_of("fine")[0].view.id).view.status, ProcessorJobStatus::Done);
    EXPECT_EQ(fakes.count("vx.ok", "POST /v1/process"), 1u);
}

TEST_F(SchedulerTest, AudioChangedDuringAnalysis) {
    provider("vx.ok", "ok");
    const auto audio = track("t1");
    std::atomic<bool> changed{false};
    deps->set_poll_hook([&] {
        if (!changed.exchange(true)) quarn_test::write_file(audio, "RIFF changed while running");
    });
    init();
    defaults("vx.ok", "vx.ok");
    enqueue("t1");
    const auto j = wait_settled(jobs_of("t1")[0].view.id);
    // The first attempt saw the change at the end and queued the job again; the second attempt
    // then refused the changed audio.
    EXPECT_EQ(j.view.status, ProcessorJobStatus::Error);
    EXPECT_EQ(j.view.error,
              (ProcessorErrorV1{"source_changed", "track audio changed before analysis", true}));
    EXPECT_EQ(j.view.attempts, 1u);
    EXPECT_TRUE(sched->store().results("t1").value().empty());
}

TEST_F(SchedulerTest, CancellingATrackStopsItsRunningJob) {
    provider("vx.slow", "never-finish");
    track("t1");
    track("t2");
    init();
    defaults("vx.slow", "vx.slow");
    enqueue("t1");
    const auto running = jobs_of("t1")[0].view.id;
    ASSERT_TRUE(eventually([&] { return has_status(running, ProcessorJobStatus::Running); }));
    deps->gate = false; // keep t2's job queued
    enqueue("t2");
    auto cancelled = rt.sync([&] { return sched->cancel_track("t1"); });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(job(running)->view.status, ProcessorJobStatus::Cancelled);
    ASSERT_TRUE(eventually([&] {
        const auto current = sched->begin_plugin_change("vx.slow");
        sched->end_plugin_change("vx.slow");
        return !current; // the runner has let the job go
    }));
    // From the track's cancel on, the processor saw the runner's own cancel (the runner saw the
    // track's cancel before its next poll) or the runner's poll, answered "cancelled" because the
    // processor took the track's cancel first; nothing came after either.
    const std::string poll = "GET /v1/jobs/" + running;
    const std::string cancel = "POST /v1/jobs/" + running + "/cancel";
    std::vector<std::string> from_cancel;
    for (const auto& r : fakes.requests("vx.slow")) {
        if (r == cancel || (r == poll && !from_cancel.empty())) from_cancel.push_back(r);
    }
    EXPECT_TRUE(from_cancel == std::vector<std::string>({cancel, cancel}) ||
                from_cancel == std::vector<std::string>({cancel, poll}))
        << ::testing::PrintToString(from_cancel);
    const auto queued = jobs_of("t2")[0].view.id;
    ASSERT_TRUE(rt.sync([&] { return sched->cancel_track("t2"); }));
    EXPECT_EQ(job(queued)->view.status, ProcessorJobStatus::Cancelled);
    // Whichever of the runner and the cancel saved last, the job stays cancelled: a progress
    // answer that crossed the cancel never saves it running again.
    EXPECT_EQ(job(running)->view.status, ProcessorJobStatus::Cancelled);
    // Cancelling a track with nothing left to stop succeeds and changes nothing.
    const auto before = jobs();
    ASSERT_TRUE(rt.sync([&] { return sched->cancel_track("t1"); }));
    EXPECT_EQ(jobs(), before);
}

TEST_F(SchedulerTest, RequeuedJobForgetsItsCancellation) {
    provider("vx.ok", "ok", {kBpm});
    track("t1");
    init();
    deps->gate = false;
    defaults("vx.ok", "vx.ok");
    enqueue("t1");
    const auto id = jobs_of("t1")[0].view.id;
    ASSERT_TRUE(rt.sync([&] { return sched->cancel_track("t1"); }));
    EXPECT_EQ(job(id)->view.status, ProcessorJobStatus::Cancelled);
    deps->gate = true;
    ASSERT_TRUE(rt.sync([&] { return sched->retry("t1", kBpm); }));
    EXPECT_EQ(wait_settled(id).view.status, ProcessorJobStatus::Done);
}

TEST_F(SchedulerTest, APluginUnderChangeIsKeptAway) {
    provider("vx.a", "never-finish");
    provider("vx.b", "ok");
    track("a1");
    track("a2");
    track("b1");
    init();
    defaults("vx.a", "vx.a");
    enqueue("a1");
    const auto a1 = jobs_of("a1")[0].view.id;
    ASSERT_TRUE(eventually([&] { return has_status(a1, ProcessorJobStatus::Running); }));
    enqueue("a2");
    defaults("vx.b", "vx.b");
    enqueue("b1");
    const auto a2 = jobs_of("a2")[0].view.id;
    const auto b1 = jobs_of("b1")[0].view.id;
    {
        auto lease = rt.sync([&]() { return sched->acquire_plugin_mutation("vx.a"); });
        EXPECT_EQ(wait_settled(a1).view.status, ProcessorJobStatus::Cancelled);
        EXPECT_EQ(wait_settled(b1).view.status, ProcessorJobStatus::Done);
        EXPECT_EQ(job(a2)->view.status, ProcessorJobStatus::Queued);
        EXPECT_GE(fakes.count("vx.a", "POST /v1/jobs/" + a1 + "/cancel"), 1u);
        sched->kick();
        EXPECT_FALSE(eventually([&] { return !has_status(a2, ProcessorJobStatus::Queued); },
                                std::chrono::milliseconds(200)));
    }
    // Released: the plug-in's queued job runs.
    ASSERT_TRUE(eventually([&] { return has_status(a2, ProcessorJobStatus::Running); }));
    ASSERT_TRUE(rt.sync([&] { return sched->cancel_track("a2"); }));
}

TEST_F(SchedulerTest, AnAttemptThatNeverEndsRunsOutOfTime) {
    provider("vx.slow", "never-finish");
    track("t1");
    // Every wait between polls passes more than the attempt's time.
    deps->set_poll_hook([&] { deps->clock_offset += 301'000; });
    init();
    defaults("vx.slow", "vx.slow");
    enqueue("t1");
    const auto j = wait_settled(jobs_of("t1")[0].view.id);
    EXPECT_EQ(j.view.status, ProcessorJobStatus::Error);
    EXPECT_EQ(j.view.error, (ProcessorErrorV1{"timeout", "analysis timed out", true}));
    EXPECT_EQ(j.view.attempts, 3u);
    EXPECT_EQ(fakes.count("vx.slow", "POST /v1/jobs/" + j.view.id + "/cancel"), 3u);
}

TEST_F(SchedulerTest, TheIdleGateHoldsJobsBack) {
    provider("vx.ok", "ok");
    track("t1");
    deps->gate = false;
    init();
    defaults("vx.ok", "vx.ok");
    enqueue("t1");
    const auto id = jobs_of("t1")[0].view.id;
    const int asked = deps->gate_asks.load();
    ASSERT_TRUE(eventually([&] { return deps->gate_asks.load() >= asked + 3; }));
    EXPECT_EQ(job(id)->view.status, ProcessorJobStatus::Queued);
    EXPECT_EQ(fakes.count("vx.ok", "POST /v1/process"), 0u);
    deps->gate = true;
    EXPECT_EQ(wait_settled(id).view.status, ProcessorJobStatus::Done);
}

TEST_F(SchedulerTest, StartUpQueuesJobsLeftRunning) {
    provider("vx.ok", "ok", {kBpm});
    track("t1");
    track("t2");
    {
        ProcessorStore earlier(dir / "processor-jobs.json");
        rt.sync([&] { return earlier.load(); });
        ASSERT_TRUE(rt.sync([&] { return earlier.set_default("bpm-detect", "vx.ok"); }));
        const auto digest = [&](const char* t) {
            return quarn_storage::hash::sha256_file_blocking(dir / (std::string(t) + ".wav"))
                ->digest;
        };
        for (auto [id, t, status] : {std::tuple{"r1", "t1", ProcessorJobStatus::Running},
                                     std::tuple{"q1", "t2", ProcessorJobStatus::Queued},
                                     std::tuple{"e1", "t2", ProcessorJobStatus::Error}}) {
            ProcessorJob j;
            j.view.id = id;
            j.view.track_id = t;
            j.view.capabilities = {kBpm};
            j.view.plugin_id = "vx.ok";
            j.view.plugin_version = "1.0.0";
            j.view.status = status;
            j.view.attempts = 2;
            j.view.progress = 0.5;
            j.source_sha256 = digest(t);
            j.config_hash = config::processor_config_hash({});
            ASSERT_TRUE(rt.sync([&] { return earlier.save_job(j); }));
        }
    }
    deps->gate = false;
    init();
    const auto r1 = *job("r1");
    EXPECT_EQ(r1.view.status, ProcessorJobStatus::Queued);
    EXPECT_EQ(r1.view.error,
              (ProcessorErrorV1{"interrupted", "Quarn closed during analysis", true}));
    EXPECT_EQ(r1.view.attempts, 2u);
    EXPECT_EQ(double(r1.view.progress), 0.5);
    EXPECT_FALSE(job("q1")->view.error);
    EXPECT_EQ(job("e1")->view.status, ProcessorJobStatus::Error);
    // Started: the queued jobs run without a further kick once the gate opens; the interrupted
    // job keeps its record when it finishes on its last attempt.
    deps->gate = true;
    const auto done = wait_settled("r1");
    EXPECT_EQ(done.view.status, ProcessorJobStatus::Done);
    EXPECT_EQ(done.view.attempts, 3u);
    EXPECT_EQ(done.view.error,
              (ProcessorErrorV1{"interrupted", "Quarn closed during analysis", true}));
    EXPECT_EQ(wait_settled("q1").view.status, ProcessorJobStatus::Done);
}

TEST_F(SchedulerTest, NothingRunsBeforeInitialisation) {
    provider("vx.ok", "ok");
    sched->kick();
    EXPECT_EQ(sched->settings().error().display(), "processor store was not loaded");
    EXPECT_EQ(deps->gate_asks.load(), 0);
}

} // namespace
} // namespace scheduler_test
