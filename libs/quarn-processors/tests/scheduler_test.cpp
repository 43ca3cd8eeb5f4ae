// The processor scheduler and its job runner with the fake processor as a real child process:
// creating jobs once per provider and track, retries, running a job to its stored results one
// after another, and the attempt rule for failures.
#include "processor_scheduler_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace scheduler_test {
namespace {

// ---- Job creation ----------------------------------------------------------------------------

TEST_F(SchedulerTest, CreatesOneJobPerDefaultProviderOnce) {
    deps->gate = false;
    deps->set_provider(ProcessorProvider{"vx.one", "1.0.0", {}, {kBpm, kKey}, {}, {}});
    deps->set_provider(ProcessorProvider{"vx.bpm", "1.0.0", {}, {kBpm}, {}, {}});
    deps->set_provider(ProcessorProvider{"vx.key", "2.0.0", {}, {kKey}, {}, {}});
    track("t1");
    track("t2");
    track("mp3", "MP3");
    init();
    defaults("vx.one", "vx.one");
    enqueue("t1");
    enqueue("t1");
    auto t1 = jobs_of("t1");
    ASSERT_EQ(t1.size(), 1u);
    EXPECT_EQ(t1[0].view.capabilities, (std::vector{kBpm, kKey}));
    EXPECT_EQ(t1[0].view.status, ProcessorJobStatus::Queued);
    EXPECT_EQ(t1[0].view.attempts, 0u);
    EXPECT_EQ(t1[0].source_sha256,
              quarn_storage::hash::sha256_hex(std::string_view("RIFF audio of t1")));
    EXPECT_EQ(t1[0].config_hash, config::processor_config_hash({}));
    EXPECT_TRUE(t1[0].config.empty());
    EXPECT_EQ(t1[0].view.id.size(), 36u);

    defaults("vx.bpm", "vx.key");
    enqueue("t2");
    auto t2 = jobs_of("t2");
    ASSERT_EQ(t2.size(), 2u);
    EXPECT_EQ(t2[0].view.plugin_id, "vx.bpm");
    EXPECT_EQ(t2[1].view.plugin_id, "vx.key");
    EXPECT_EQ(t2[1].view.plugin_version, "2.0.0");

    enqueue("mp3");
    enqueue("unknown-track");
    EXPECT_TRUE(jobs_of("mp3").empty());
    EXPECT_TRUE(jobs_of("unknown-track").empty());

    // A default that is gone, or lacks the capability, creates nothing and says nothing.
    defaults("vx.gone", "vx.bpm");
    track("t3");
    enqueue("t3");
    EXPECT_TRUE(jobs_of("t3").empty());

    // New audio, or a new provider version, is new work.
    defaults("vx.one", "vx.one");
    quarn_test::write_file(dir / "t1.wav", "RIFF replaced");
    enqueue("t1");
    EXPECT_EQ(jobs_of("t1").size(), 2u);
    deps->set_provider(ProcessorProvider{"vx.one", "1.1.0", {}, {kBpm, kKey}, {}, {}});
    enqueue("t1");
    EXPECT_EQ(jobs_of("t1").size(), 3u);
    EXPECT_EQ(jobs_of("t1")[2].view.plugin_version, "1.1.0");
    // The file on disk holds them all.
    ProcessorStore reread(dir / "processor-jobs.json");
    rt.sync([&] { return reread.load(); });
    EXPECT_EQ(reread.jobs().value(), jobs());
}

TEST_F(SchedulerTest, ConcurrentCreationForOneTrackMakesOneJob) {
    deps->gate = false;
    deps->set_provider(ProcessorProvider{"vx.one", "1.0.0", {}, {kBpm, kKey}, {}, {}});
    track("t1");
    init();
    defaults("vx.one", "vx.one");
    std::vector<std::future<errors::Result<void>>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(
            boost::asio::co_spawn(rt.executor(), sched->enqueue("t1"), boost::asio::use_future));
    for (auto& c : calls)
        EXPECT_TRUE(c.get());
    EXPECT_EQ(jobs_of("t1").size(), 1u);
}

TEST_F(SchedulerTest, RetryQueuesAFailedJobAgainOrMakesANarrowerOne) {
    provider("vx.fail", "fail-fatal");
    track("t1");
    init();
    defaults("vx.fail", "vx.fail");
    enqueue("t1");
    const auto failed = wait_settled(jobs_of("t1")[0].view.id);
    ASSERT_EQ(failed.view.status, ProcessorJobStatus::Error);
    deps->gate = false;
    // Both capabilities failed together: retrying one makes a job for that one alone.
    auto r = rt.sync([&] { return sched->retry("t1", kKey); });
    ASSERT_TRUE(r);
    auto all = jobs_of("t1");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].view.capabilities, std::vector{kKey});
    EXPECT_EQ(all[0].view.status, ProcessorJobStatus::Error);
    // That narrower job is found and requeued by the next retry once it has failed.
    auto narrowed = all[1];
    narrowed.view.status = ProcessorJobStatus::Cancelled;
    narrowed.view.attempts = 2;
    narrowed.view.progress = 0.5;
    narrowed.view.error = ProcessorErrorV1{"x", "y", false};
    ASSERT_TRUE(rt.sync([&] { return sched->store().save_job(narrowed); }));
    ASSERT_TRUE(rt.sync([&] { return sched->retry("t1", kKey); }));
    const auto again = *job(narrowed.view.id);
    EXPECT_EQ(again.view.status, ProcessorJobStatus::Queued);
    EXPECT_EQ(again.view.attempts, 0u);
    EXPECT_EQ(double(again.view.progress), 0.0);
    EXPECT_FALSE(again.view.error);
    EXPECT_EQ(again.view.created_at, narrowed.view.created_at);
    EXPECT_EQ(jobs_of("t1").size(), 2u);
    // enqueue leaves failed jobs alone.
    enqueue("t1");
    EXPECT_EQ(jobs_of("t1").size(), 2u);
    EXPECT_EQ(job(failed.view.id)->view.status, ProcessorJobStatus::Error);
}

// ---- Running jobs ----------------------------------------------------------------------------

TEST_F(SchedulerTest, RunsAJobToItsStoredResults) {
    provider("vx.ok", "ok");
    const auto audio = track("t1");
    // The hook runs on the scheduler's thread and may run again after the job settled: what it
    // records is shared, not a local of this test, and read under its lock.
    struct Seen {
        std::mutex mutex;
        std::vector<double> progress;
    };
    auto seen = std::make_shared<Seen>();
    deps->set_poll_hook([seen, store = &sched->store()] {
        // Held by name: a range over `jobs().value()` would outlive the temporary it refers to.
        const auto jobs = store->jobs();
        for (const auto& j : jobs.value())
            if (j.view.status == ProcessorJobStatus::Running) {
                std::lock_guard lock(seen->mutex);
                seen->progress.push_back(j.view.progress);
            }
    });
    init();
    defaults("vx.ok", "vx.ok");
    enqueue("t1");
    const auto id = jobs_of("t1")[0].view.id;
    const auto done = wait_settled(id);
    EXPECT_EQ(done.view.status, ProcessorJobStatus::Done);
    EXPECT_EQ(double(done.view.progress), 1.0);
    EXPECT_EQ(done.view.attempts, 1u);
    EXPECT_FALSE(done.view.error);
    deps->set_poll_hook(nullptr);
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->progress, (std::vector<double>{0, 0.25, 0.5}));
    }
    const auto results = sched->store().results("t1").value();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result.capability(), kBpm);
    EXPECT_EQ(results[1].result.capability(), kKey);
    EXPECT_EQ(std::get<BpmDetectionValueV1>(results[0].result.value).bpm, 120.0);
    EXPECT_EQ(results[0].plugin_id, "vx.ok");
    EXPECT_EQ(results[0].plugin_version, "1.0.0");
    EXPECT_EQ(results[0].result_schema, 1);
    EXPECT_EQ(results[0].source_sha256, quarn_storage::hash::sha256_file_blocking(audio)->digest);
    EXPECT_EQ(results[0].config_hash, config::processor_config_hash({}));
    EXPECT_GE(double(results[0].compute_ms), 0.0);
    // The request carried the track's audio and no config.
    const auto starts = fakes.starts("vx.ok");
    ASSERT_EQ(starts.size(), 1u);
    const auto body = quarn_json::parse(starts[0]).value().as_object();
    EXPECT_EQ(body.at("jobId").as_string(), id);
    EXPECT_EQ(body.at("input").at("audioPath").as_string(), audio.string());
    EXPECT_FALSE(body.contains("config"));
    // Nothing more to do for that track now.
    enqueue("t1");
    EXPECT_EQ(jobs_of("t1").size(), 1u);
}

TEST_F(SchedulerTest, JobsRunOneAfterAnother) {
    provider("vx.ok", "ok");
    track("t1");
    track("t2");
    track("t3");
    init();
    defaults("vx.ok", "vx.ok");
    for (auto t : {"t1", "t2", "t3"})
        enqueue(t);
    for (int i = 0; i < 5; ++i)
        sched->kick();
    for (const auto& j : jobs())
        EXPECT_EQ(wait_settled(j.view.id).view.status, ProcessorJobStatus::Done);
    // Each job's polls end before the next job is started.
    const auto requests = fakes.requests("vx.ok");
    int open = 0;
    for (const auto& r : requests) {
        if (r == "POST /v1/process") {
            EXPECT_EQ(open, 0) << "a job started while another ran";
            open = 4; // four polls to done
        } else if (r.starts_with("GET /v1/jobs/")) {
            --open;
        }
    }
    EXPECT_EQ(fakes.count("vx.ok", "POST /v1/process"), 3u);
}

TEST_F(SchedulerTest, FailedAttemptsFollowTheAttemptRule) {
    provider("vx.retry", "fail-retryable");
    provider("vx.fatal", "fail-fatal");
    provider("vx.500", "start-500");
    provider("vx.bpmonly", "bpm-only");
    provider("vx.invalid", "invalid-results", {kBpm});
    provider("vx.crash", "crash");
    provider("vx.hang", "hang");
    struct Case {
        std::string provider;
        ProcessorErrorV1 error;
        std::uint32_t attempts;
    };
    const ProcessorErrorV1 host{"host_error", "processor host could not complete analysis", true};
    const std::vector<Case> cases{
        {"vx.retry", {"decode_failed", "cannot read audio", true}, 3},
        {"vx.fatal", {"decode_failed", "cannot read audio", false}, 1},
        {"vx.500", host, 3},
        {"vx.bpmonly", {"incomplete_result", "processor omitted a requested result", false}, 1},
        {"vx.invalid", host, 3},
        {"vx.crash", host, 3},
        {"vx.hang", host, 3},
    };
    init();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto t = "t" + std::to_string(i);
        track(t);
        defaults(cases[i].provider, cases[i].provider);
        enqueue(t);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto t = "t" + std::to_string(i);
        const auto all = jobs_of(t);
        ASSERT_EQ(all.size(), 1u) << t;
        const auto j = wait_settled(all[0].view.id);
        EXPECT_EQ(j.view.status, ProcessorJobStatus::Error) << cases[i].provider;
        EXPECT_EQ(j.view.error, cases[i].error) << cases[i].provider;
        EXPECT_EQ(j.view.attempts, cases[i].attempts) << cases[i].provider;
        EXPECT_EQ(double(j.view.progress), 0.0) << cases[i].provider;
        EXPECT_TRUE(sched->store().results(t).value().empty()) << cases[i].provider;
    }
    // A failed attempt sends no cancellation.
    EXPECT_EQ(fakes.count("vx.500", "POST /v1/process"), 3u);
    for (const auto& r : fakes.requests("vx.retry"))
        EXPECT_FALSE(r.ends_with("/cancel")) << r;
}

} // namespace
} // namespace scheduler_test
