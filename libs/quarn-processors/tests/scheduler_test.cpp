// The scheduler and its job runner with the fake processor as a real child process, the store
// on disk, and real audio files hashed from disk. The seams for providers, tracks and the idle
// gate are the test's; the poll interval is short so that jobs finish quickly.
#include "fake_processor.hpp"

#include "quarn_processors/scheduler.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

namespace scheduler_test {

namespace {

using namespace quarn_processors;
using namespace quarn_processors::testing;
using benchmark::ProcessorInput;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_test::eventually;
using scheduler::ProcessorScheduler;
using selection::ProcessorProvider;
using store::ProcessorJob;
using store::ProcessorStore;

constexpr auto kBpm = ProcessorAnalysisCapability::BpmDetect;
constexpr auto kKey = ProcessorAnalysisCapability::KeyDetect;

class TestDeps final : public scheduler::ProcessorSchedulerDeps {
public:
    explicit TestDeps(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport)
        : transport_(std::move(transport)) {}

    std::optional<ProcessorProvider> provider(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        auto it = providers_.find(std::string(id));
        if (it == providers_.end()) return std::nullopt;
        return it->second;
    }
    boost::asio::awaitable<std::optional<ProcessorInput>> input(std::string track) const override {
        std::lock_guard lock(mutex_);
        auto it = inputs_.find(track);
        if (it == inputs_.end()) co_return std::nullopt;
        co_return it->second;
    }
    std::shared_ptr<client::ProcessorClient> client(std::string_view id) const override {
        return std::make_shared<client::ProcessorSidecarClient>(
            quarn_sidecar::transport::BoundTransport(std::string(id), transport_), bounds);
    }
    boost::asio::awaitable<bool> may_run() const override {
        ++gate_asks;
        co_return gate.load();
    }
    std::int64_t now() const override { return date_now() + clock_offset.load(); }
    boost::asio::awaitable<void> sleep(std::uint64_t ms) const override {
        if (ms > 0) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                hook = on_poll_wait;
            }
            if (hook) hook();
        }
        auto base = ProcessorSchedulerDeps::sleep(ms);
        co_await std::move(base);
    }

    void set_provider(ProcessorProvider p) {
        std::lock_guard lock(mutex_);
        providers_[p.id] = std::move(p);
    }
    void set_input(ProcessorInput i) {
        std::lock_guard lock(mutex_);
        inputs_[i.track_id] = std::move(i);
    }
    void set_poll_hook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_poll_wait = std::move(hook);
    }

    std::atomic<bool> gate{true};
    mutable std::atomic<int> gate_asks{0};
    std::atomic<std::int64_t> clock_offset{0};
    client::SidecarBounds bounds;

private:
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
    mutable std::mutex mutex_;
    std::map<std::string, ProcessorProvider> providers_;
    std::map<std::string, ProcessorInput> inputs_;
    std::function<void()> on_poll_wait;
};

class SchedulerTest : public ::testing::Test {
protected:
    SchedulerTest() {
        deps->bounds.request_timeout = std::chrono::milliseconds(500);
        scheduler::SchedulerTiming timing;
        timing.poll_ms = 5;
        timing.gate_retry = std::chrono::milliseconds(20);
        sched.emplace(rt.executor(), ProcessorStore(dir / "processor-jobs.json"), deps, timing);
    }
    ~SchedulerTest() override {
        fakes.stop();
        rt.shutdown();
    }

    // A provider "id" at version 1.0.0, running as the fake processor in `mode`.
    void provider(const std::string& id, const std::string& mode,
                  std::vector<ProcessorAnalysisCapability> caps = {kBpm, kKey}) {
        fakes.start(id, mode);
        deps->set_provider(ProcessorProvider{id, "1.0.0", id, std::move(caps), {}, {}});
    }
    // A track whose audio is a real file on disk.
    fs::path track(const std::string& id, std::string format = "wav") {
        const auto path = dir / (id + ".wav");
        quarn_test::write_file(path, "RIFF audio of " + id);
        deps->set_input(ProcessorInput{id, path.string(), std::move(format)});
        return path;
    }
    void defaults(const std::string& bpm, const std::string& key) {
        ASSERT_TRUE(sched->store().set_default("bpm-detect", bpm));
        ASSERT_TRUE(sched->store().set_default("key-detect", key));
    }
    void init() {
        auto r = rt.sync([&] { return sched->initialize(); });
        ASSERT_TRUE(r) << r.error().display();
    }
    void enqueue(const std::string& track_id) {
        auto r = rt.sync([&] { return sched->enqueue(track_id); });
        ASSERT_TRUE(r) << r.error().display();
    }
    std::vector<ProcessorJob> jobs() { return sched->store().jobs().value(); }
    std::vector<ProcessorJob> jobs_of(const std::string& track_id) {
        std::vector<ProcessorJob> out;
        for (auto& j : jobs())
            if (j.view.track_id == track_id) out.push_back(j);
        return out;
    }
    std::optional<ProcessorJob> job(const std::string& id) {
        for (auto& j : jobs())
            if (j.view.id == id) return j;
        return std::nullopt;
    }
    bool settled(const std::string& id) {
        auto j = job(id);
        return j && j->view.status != ProcessorJobStatus::Queued &&
               j->view.status != ProcessorJobStatus::Running;
    }
    ProcessorJob wait_settled(const std::string& id) {
        EXPECT_TRUE(eventually([&] { return settled(id); })) << id;
        return *job(id);
    }
    bool has_status(const std::string& id, ProcessorJobStatus status) {
        auto j = job(id);
        return j && j->view.status == status;
    }

    TempDir dir;
    TestRuntime rt;
    FakeProcessors fakes{dir.path(), rt};
    std::shared_ptr<TestDeps> deps = std::make_shared<TestDeps>(fakes.transport());
    std::optional<ProcessorScheduler> sched;
};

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
    ASSERT_TRUE(eventually(
        [&] { return fakes.count("vx.slow", "POST /v1/jobs/" + running + "/cancel") == 2; }));
    const auto queued = jobs_of("t2")[0].view.id;
    ASSERT_TRUE(rt.sync([&] { return sched->cancel_track("t2"); }));
    EXPECT_EQ(job(queued)->view.status, ProcessorJobStatus::Cancelled);
    // Whichever of the runner and the cancel saves last, the job stays cancelled: a progress
    // answer that crossed the cancel never saves it running again.
    ASSERT_TRUE(eventually([&] {
        const auto current = sched->begin_plugin_change("vx.slow");
        sched->end_plugin_change("vx.slow");
        return !current; // the runner has let the job go
    }));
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
        ASSERT_TRUE(earlier.set_default("bpm-detect", "vx.ok"));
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
