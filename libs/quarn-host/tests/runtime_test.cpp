// The engine runtime with real plug-in packs (the fake sidecar) and recording doubles of the
// later subsystems: the build's staging sweep and slots, the boot's order and skips, boot-once,
// the stop flag between boot and shutdown, and a bounded shutdown that records unfinished work.
#include "quarn_host_test/support.hpp"

#include "quarn_core/host/proof.hpp"
#include "quarn_core/host/queue_rules.hpp"
#include "quarn_core/host/sidecars.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_test/scoped_env.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

namespace runtime_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
using quarn_contract::generation_queue::QueueDocument;
using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueEntryStatus;
using quarn_contract::training::TrainingJobStatus;

using quarn_test::ScopedEnv;

class RuntimeTest : public HostFixture {
protected:
    // A finished community training in `status`, as "jobs.json" keeps it.
    static quarn_training::store::TrainingJobRecord
    job(std::string id, TrainingJobStatus status, std::optional<std::string> error = std::nullopt) {
        quarn_training::store::TrainingJobRecord record;
        record.view.id = std::move(id);
        record.view.name = "dusty-tapes";
        record.view.training_id = "tr-00112233aabbccdd";
        record.view.version = 1;
        record.view.categories = {quarn_contract::training::TrainingCategory::Texture};
        record.view.visibility = quarn_contract::training::TrainingVisibility::Community;
        record.view.consent.rights_attested_at = 1'700'000'000'000;
        record.view.consent.public_upload_acknowledged_at = 1'700'000'000'000;
        record.view.stages = quarn_training::pipeline::stage_plan(record.view.categories, true);
        record.view.status = status;
        record.view.error = std::move(error);
        record.view.created_at = record.view.updated_at = 1'700'000'000'000;
        return record;
    }
    // Writes the jobs document where the runtime's training service reads it.
    void write_jobs(process::EngineRuntime& runtime,
                    std::vector<quarn_training::store::TrainingJobRecord> jobs) {
        const auto path = runtime.host()->heavy_root() / "training" / "jobs.json";
        fs::create_directories(path.parent_path());
        quarn_training::store::TrainingDocument document;
        document.jobs = std::move(jobs);
        auto store = std::make_shared<quarn_training::store::FileTrainingStore>(path);
        auto written = rt.sync([store, document] { return store->replace(document); });
        ASSERT_TRUE(written) << written.error().display();
    }

    void boot(const std::shared_ptr<process::EngineRuntime>& rt_) {
        rt.sync([rt_] { return rt_->boot(); });
    }
    std::optional<std::uint32_t> pid_of(const std::shared_ptr<CoreHost>& host,
                                        const std::string& id) {
        auto entry = host->supervisor().get(id);
        if (!entry) return std::nullopt;
        return entry->state()->instance.child.pid();
    }
};

TEST_F(RuntimeTest, BuildSweepsStagingAndFillsSlots) {
    const auto staging = data() / "engine-staging";
    fs::create_directories(staging / "job-1" / "deep");
    std::ofstream(staging / "loose.bin") << "x";
    fs::create_directories(staging / "engine-actions-probe-7");
    auto runtime = make_runtime();
    EXPECT_EQ(runtime->queue(), queue);
    ASSERT_TRUE(training->built);
    EXPECT_EQ(runtime->host()->training->get(), training->built);
    EXPECT_TRUE(runtime->host()->vexlo().events->is_set());
    EXPECT_FALSE(runtime->host()->processors->is_set()); // the boot fills these
    ASSERT_TRUE(queue->seams) << "the queue is built from the host's seams";
    EXPECT_TRUE(queue->seams->engine_host && queue->seams->drivers && queue->seams->sidecars);
    queue->seams.reset();
    EXPECT_EQ(log->count("removed stale engine staging"), 2u);
    EXPECT_FALSE(fs::exists(staging / "job-1"));
    EXPECT_FALSE(fs::exists(staging / "loose.bin"));
    EXPECT_TRUE(fs::exists(staging / "engine-actions-probe-7"));
}

// Binds the queue only once its ready step lets it through.
// Confirms, takes and gives back the engine-change lease, reports two stages.
class ScriptedRunner final : public seams::ProofRunner {
public:
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run(std::string adapter_id, fs::path heavy_root, std::shared_ptr<proof::Proof> host,
        Publish publish) override {
        using quarn_contract::adapters::AdapterProofProgress;
        using quarn_contract::adapters::AdapterProofStage;
        seen_root = heavy_root;
        const bool confirmed = co_await host->confirm();
        auto begun = co_await host->begin_engine_mutation();
        publish(AdapterProofProgress::at(AdapterProofStage::Validating));
        publish(AdapterProofProgress::at(AdapterProofStage::Complete));
        quarn_json::Object outcome;
        outcome["adapter"] = adapter_id;
        outcome["confirmed"] = confirmed;
        outcome["lease"] = begun ? "held" : begun.error();
        co_return outcome;
    }
    fs::path seen_root;
};

TEST_F(RuntimeTest, BuildMakesTheProofsAndBindsProgressAfterTheBoot) {
    auto o = options();
    auto relay = std::make_shared<RecordingRelay>(calls);
    auto runner = std::make_shared<ScriptedRunner>();
    o.services.ace_progress = relay;
    o.services.proof_runner = runner;
    quarn_core::events::EventBus bus;
    auto events = bus.subscribe();
    auto made = process::EngineRuntime::build(std::move(o), bus, rt.executor());
    ASSERT_TRUE(made);
    runtimes.push_back(*made);
    auto host = (*made)->host();
    hosts.push_back(host);

    auto proofs = host->proofs->get();
    ASSERT_TRUE(proofs);
    EXPECT_EQ(proofs->heavy_root(), host->heavy_root());
    // The proof runs over the queue's coordinator: none here, so the lease is refused.
    auto outcome = rt.sync([proofs] { return proofs->run_confirmed("style-1"); });
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(quarn_json::to_string(*outcome),
              R"({"adapter":"style-1","confirmed":true,)"
              R"("lease":"the resource coordinator is not available"})");
    EXPECT_EQ(runner->seen_root, host->heavy_root());
    std::vector<std::string> topics;
    while (auto got = events.try_receive())
        if (auto* event = std::get_if<quarn_core::events::EventPtr>(&*got))
            topics.push_back((*event)->text());
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_TRUE(topics[0].starts_with(
        R"({"channel":"adapters:compatibility-proof-progress","payload":{"stage":"validating")"));
    EXPECT_NE(topics[1].find(R"("stage":"complete")"), std::string::npos);

    // The relay waits for the queue, which waits for the boot.
    EXPECT_EQ(calls->count("relay.bound"), 0u);
    boot(*made);
    ASSERT_TRUE(calls->wait_for("relay.bound"));
    EXPECT_EQ(calls->count("relay.bound"), 1u);
    EXPECT_GT(calls->index("relay.bound"), calls->index("queue.runtime_ready"));
}

TEST_F(RuntimeTest, ProofsWithoutARunnerAreRefused) {
    auto runtime = make_runtime();
    auto proofs = runtime->host()->proofs->get();
    ASSERT_TRUE(proofs);
    auto outcome = rt.sync([proofs] { return proofs->run_confirmed("style-1"); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "adapter compatibility proofs are not available");
}

TEST_F(RuntimeTest, DroppedRuntimeLetsGoOfItsHost) {
    // Neither the proofs nor the generation side in the host's own slots may keep the host
    // alive, although the queue host holds the host's seams.
    std::weak_ptr<CoreHost> host;
    std::weak_ptr<FakeQueue> built_queue = queue;
    {
        auto made =
            process::EngineRuntime::build(options(), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made);
        host = (*made)->host();
        ASSERT_TRUE((*made)->host()->proofs->is_set());
        ASSERT_TRUE((*made)->host()->runtime->is_set());
        ASSERT_TRUE(queue->seams);
        // From here the runtime alone owns the queue double, as it owns a real queue.
        queue.reset();
    }
    EXPECT_TRUE(built_queue.expired());
    EXPECT_TRUE(host.expired());
}

TEST_F(RuntimeTest, BuildWithoutStagingLogsNothing) {
    make_runtime();
    EXPECT_EQ(log->count("removed stale engine staging"), 0u);
    EXPECT_EQ(log->count("stale engine staging not removed"), 0u);
}

TEST_F(RuntimeTest, BuildFailsWithTheHostError) {
    fs::create_directories(data() / "engine-staging" / "job");
    // Settings of a newer version: the data roots cannot be resolved.
    quarn_test::write_file(data() / "storage-location.json", R"({"version":2})");
    auto made =
        process::EngineRuntime::build(options(), quarn_core::events::EventBus(), rt.executor());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("the engine host could not be built: "));
    EXPECT_TRUE(fs::exists(data() / "engine-staging" / "job")); // nothing swept
}

TEST_F(RuntimeTest, BootRunsItsStepsInOrder) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto runtime = make_runtime();
    std::atomic<bool> running_when_ready = false;
    auto host = runtime->host();
    // The queue's runtime-ready signal comes after the installed sidecars are up.
    queue->on_runtime_ready = [&] { running_when_ready = host->running("vx.test.proc"); };
    boot(runtime);
    const std::vector<std::string> steps = {
        "training.build",        "sibling.start",    "queue.runtime_ready", "queue.ready",
        "processors.initialize", "stems.initialize", "stems.refresh"};
    std::optional<std::size_t> last;
    for (const auto& step : steps) {
        const auto at = calls->index(step);
        ASSERT_NE(at, std::string::npos) << step;
        if (last) {
            EXPECT_GT(at, *last) << step;
        }
        last = at;
    }
    EXPECT_TRUE(running_when_ready);
    EXPECT_EQ(host->processors->get(), processors);
    EXPECT_EQ(host->stems->get(), stems);
    EXPECT_EQ(processors->first_start, true); // no "processor-jobs.json" yet
}

TEST_F(RuntimeTest, ProcessorStoreThatExistsIsNoFirstStart) {
    std::ofstream(data() / "processor-jobs.json") << "{}";
    auto runtime = make_runtime();
    boot(runtime);
    EXPECT_EQ(processors->first_start, false);
}

TEST_F(RuntimeTest, BootStartsOnlyStartablePacksAndSkipsFailures) {
    install_pack(plugins(), PackSpec("vx.a.inactive").inactive());
    install_pack(plugins(), PackSpec("vx.b.newer").host_min_("9.0.0"));
    install_pack(plugins(), PackSpec("vx.c.training").kind_("training"));
    install_pack(plugins(), PackSpec("vx.d.v2").kind_("engine").protocol_(2));
    install_pack(plugins(), PackSpec("vx.e.noexe").no_executable());
    install_pack(plugins(), PackSpec("vx.f.engine").kind_("engine"));
    install_pack(
        plugins(),
        PackSpec("vx.g.broken").args_(std::vector<std::string>{"--exit-before-listen", "3"}));
    install_pack(plugins(), PackSpec("vx.h.proc"));
    fs::create_directories(plugins() / "vx.i.unreadable" / "1.0.0");
    std::ofstream(plugins() / "vx.i.unreadable" / "current.txt") << "1.0.0\n";
    auto runtime = make_runtime();
    boot(runtime);
    auto host = runtime->host();

    const auto health = host->supervisor().health_all();
    std::vector<std::string> running;
    for (const auto& [id, h] : health)
        if (h.running) running.push_back(id);
    EXPECT_EQ(running, (std::vector<std::string>{"vx.f.engine", "vx.h.proc"}));

    const auto too_old = log->with_message("plugin skipped at boot because host is too old");
    ASSERT_EQ(too_old.size(), 1u);
    EXPECT_EQ(too_old[0].fields.at("id").as_string(), "vx.b.newer");
    EXPECT_EQ(too_old[0].fields.at("version").as_string(), "1.0.0");
    EXPECT_NE(too_old[0].fields.at("error").as_string().find("requires Quarn 9.0.0"),
              std::string::npos);

    // The failing pack is reported and the packs after it still start.
    const auto failed = log->with_message("installed sidecar startup failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("id").as_string(), "vx.g.broken");
    EXPECT_NE(failed[0].fields.at("error").as_string().find("code=3"), std::string::npos);
    // The rest of the boot still ran.
    EXPECT_EQ(calls->count("stems.initialize"), 1u);
}

TEST_F(RuntimeTest, BootKeepsWhyEachPackWasSkippedAtTheHostCheck) {
    install_pack(plugins(), PackSpec("vx.b.newer").kind_("engine").host_min_("9.0.0"));
    install_pack(plugins(), PackSpec("vx.c.newer").host_min_("1.0.1"));
    install_pack(plugins(), PackSpec("vx.h.proc"));
    auto runtime = make_runtime();
    boot(runtime);
    auto host = runtime->host();
    using quarn_core::host::BootSkip;
    const std::map<std::string, BootSkip> expected{
        {"vx.b.newer", BootSkip{"1.0.0", "engine",
                                "Pack 1.0.0 requires Quarn 9.0.0 or newer; this host is 1.0.0"}},
        {"vx.c.newer", BootSkip{"1.0.0", "processor",
                                "Pack 1.0.0 requires Quarn 1.0.1 or newer; this host is 1.0.0"}}};
    EXPECT_EQ(host->boot_skips(), expected);
    quarn_core::host::sidecars::HostSidecars sidecars(host);
    EXPECT_EQ(sidecars.skipped_at_boot(), expected);

    // A skip holds only while the skipped version is the active one: a pack removed (here: no
    // active version any more) or pointed at another version is no longer reported.
    fs::remove(plugins() / "vx.c.newer" / "current.txt");
    PackSpec newer("vx.b.newer");
    newer.kind_("engine").version = "1.1.0";
    install_pack(plugins(), newer);
    EXPECT_EQ(sidecars.skipped_at_boot(), (std::map<std::string, BootSkip>{}));
    EXPECT_EQ(host->boot_skips(), expected) << "the boot's own record is left as it was";
}

TEST_F(RuntimeTest, FailedSiblingLinkIsLoggedAndBootGoesOn) {
    sibling->fail = "advert could not be written";
    auto runtime = make_runtime();
    boot(runtime);
    const auto failed = log->with_message("vexlo sibling link did not start");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("error").as_string(), "advert could not be written");
    EXPECT_FALSE(runtime->host()->vexlo().link);
    EXPECT_EQ(calls->count("queue.ready"), 1u);
}

TEST_F(RuntimeTest, QueueThatCannotBeReadyEndsTheBoot) {
    queue->fail_ready = "generation-queue.json could not be read";
    auto runtime = make_runtime();
    write_jobs(*runtime, {job("t1", TrainingJobStatus::Uploading)});
    boot(runtime);
    const auto failed = log->with_message("core startup initialization failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("error").as_string(), "generation-queue.json could not be read");
    // The training step never ran: the jobs were not even loaded.
    EXPECT_TRUE(training->built->unloaded_pipeline().list().empty());
    EXPECT_FALSE(runtime->host()->processors->is_set());
    EXPECT_FALSE(runtime->host()->stems->is_set());
}

TEST_F(RuntimeTest, ProcessorHostFailureIsLoggedAndStemsStillStart) {
    processors->fail = "processor-jobs.json could not be written";
    auto runtime = make_runtime();
    boot(runtime);
    const auto failed = log->with_message("processor host initialization failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("error").as_string(), "processor-jobs.json could not be written");
    EXPECT_FALSE(runtime->host()->processors->is_set());
    EXPECT_TRUE(runtime->host()->stems->is_set());
}

TEST_F(RuntimeTest, TrainingUploadsThatResume) {
    ScopedEnv base("QUARN_TRAININGS_BASE", "https://127.0.0.1:9/trainings");
    ScopedEnv official("QUARN_OFFICIAL_BUILD", std::nullopt);
    auto runtime = make_runtime();
    using S = TrainingJobStatus;
    write_jobs(*runtime, {job("up", S::Uploading), job("await", S::AwaitingUpload),
                          job("await-empty", S::AwaitingUpload, ""),
                          job("await-err", S::AwaitingUpload, "quota"), job("int", S::Interrupted),
                          job("live", S::Live), job("saved", S::Saved), job("failed", S::Failed),
                          job("cancelled", S::Cancelled)});
    boot(runtime);
    // The resumed uploads run and fail for want of their files; the others are left as stored.
    const auto pipeline = training->built->unloaded_pipeline();
    auto failed_upload = [&](const std::string& id) {
        auto record = pipeline.get_record(id);
        return record && record->view.error && record->view.error->starts_with("Upload failed: ");
    };
    for (const std::string id : {"up", "await", "await-empty"})
        EXPECT_TRUE(quarn_test::eventually([&] { return failed_upload(id); })) << id;
    for (const std::string id : {"await-err", "int", "live", "saved", "failed", "cancelled"}) {
        auto record = pipeline.get_record(id);
        ASSERT_TRUE(record) << id;
        EXPECT_FALSE(failed_upload(id)) << id;
    }
    EXPECT_EQ(pipeline.get_record("await-err")->view.error, "quota");
}

TEST_F(RuntimeTest, UnconfiguredTrainingServiceResumesNothing) {
    ScopedEnv base("QUARN_TRAININGS_BASE", std::nullopt);
    ScopedEnv official("QUARN_OFFICIAL_BUILD", std::nullopt);
    auto runtime = make_runtime();
    write_jobs(*runtime, {job("up", TrainingJobStatus::Uploading)});
    boot(runtime);
    // Loaded by the boot, and no upload was started for it.
    const auto jobs = training->built->unloaded_pipeline().list();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, TrainingJobStatus::Uploading);
    EXPECT_FALSE(jobs[0].error);
    EXPECT_TRUE(training->built->upload()->begin_run("up"));
    training->built->upload()->finish_run("up");
}

TEST_F(RuntimeTest, BootRunsOnce) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto runtime = make_runtime();
    boot(runtime);
    const auto pid = pid_of(runtime->host(), "vx.test.proc");
    boot(runtime);
    EXPECT_EQ(calls->count("sibling.start"), 1u);
    EXPECT_EQ(calls->count("queue.ready"), 1u);
    EXPECT_EQ(calls->count("processors.initialize"), 1u);
    EXPECT_EQ(calls->count("stems.initialize"), 1u);
    EXPECT_EQ(pid_of(runtime->host(), "vx.test.proc"), pid);
    EXPECT_EQ(log->count("sidecar started"), 1u);
}

TEST_F(RuntimeTest, HostWithoutServicesBootsPlugInsOnly) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto runtime = make_runtime(false);
    boot(runtime);
    EXPECT_TRUE(runtime->host()->running("vx.test.proc"));
    EXPECT_TRUE(calls->all().empty());
    rt.sync([runtime] { return runtime->shutdown(); });
    EXPECT_FALSE(runtime->host()->running("vx.test.proc"));
}

TEST_F(RuntimeTest, ShutdownBeforeBootStartsNothingLater) {
    install_pack(plugins(), PackSpec("vx.test.proc"));
    auto runtime = make_runtime();
    rt.sync([runtime] { return runtime->shutdown(); });
    // The queue never loaded: no document written, no pause.
    EXPECT_FALSE(fs::exists(queue->file()));
    EXPECT_EQ(calls->count("queue.shutdown"), 1u);
    EXPECT_EQ(calls->count("analysis.shutdown"), 1u);
    boot(runtime);
    EXPECT_FALSE(runtime->host()->running("vx.test.proc"));
    EXPECT_EQ(calls->count("sibling.start"), 0u);
    EXPECT_EQ(calls->count("queue.runtime_ready"), 0u);
}

TEST_F(RuntimeTest, ShutdownDuringBootStopsBetweenSteps) {
    // A sidecar slow to listen keeps the boot inside the start of the first pack (its process
    // runs, its health check waits) while the shutdown begins.
    const auto slow_started = dir / "slow-env.json";
    install_pack(plugins(), PackSpec("vx.a.slow")
                                .args_(std::vector<std::string>{
                                    "--listen-delay", "1000", "--env-out", slow_started.string()}));
    install_pack(plugins(), PackSpec("vx.b.next"));
    auto runtime = make_runtime();
    auto booting = boost::asio::co_spawn(
        rt.executor(), [runtime] { return runtime->boot(); }, boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return fs::exists(slow_started); }));
    EXPECT_TRUE(runtime->shutdown_within(10s));
    booting.get();
    // The start under way finished; the next pack was never started (the shutdown's stop of
    // every sidecar would hide one that was started and stopped again).
    std::vector<std::string> started;
    for (const auto& e : log->with_message("sidecar started"))
        started.push_back(std::string(e.fields.at("id").as_string()));
    EXPECT_EQ(started, std::vector<std::string>{"vx.a.slow"});
    EXPECT_FALSE(runtime->host()->supervisor().get("vx.b.next"));
    EXPECT_TRUE(runtime->host()->supervisor().health_all().empty());
    EXPECT_EQ(calls->count("queue.runtime_ready"), 0u);
    EXPECT_EQ(calls->count("sibling.stop"), 1u); // the link that did start is stopped
}

TEST_F(RuntimeTest, ShutdownInterruptsTheRunningTakeAndTheNextStartSeesIt) {
    install_pack(plugins(), PackSpec("vx.test.engine").kind_("engine"));
    install_pack(plugins(), PackSpec("vx.test.proc"));
    QueueDocument doc;
    QueueEntry running;
    running.id = "take-1";
    running.status = QueueEntryStatus::Running;
    running.job_id = "job-1";
    QueueEntry waiting;
    waiting.id = "take-2";
    doc.entries = {running, waiting};
    std::ofstream(queue->file()) << quarn_json::to_text(doc);

    auto runtime = make_runtime();
    boot(runtime);
    auto host = runtime->host();
    const auto engine_pid = *pid_of(host, "vx.test.engine");
    const auto proc_pid = *pid_of(host, "vx.test.proc");
    queue->take_running = true;

    EXPECT_TRUE(runtime->shutdown_within(5s));
    EXPECT_TRUE(process_gone(engine_pid));
    EXPECT_TRUE(process_gone(proc_pid));
    EXPECT_EQ(calls->count("sibling.stop"), 1u);
    EXPECT_FALSE(host->vexlo().link);
    EXPECT_EQ(calls->count("analysis.shutdown"), 1u);
    EXPECT_EQ(queue->cancels, 1);
    // Sibling link first, then the queue, then sidecars and analyses.
    EXPECT_LT(calls->index("sibling.stop"), calls->index("queue.shutdown"));
    EXPECT_LT(calls->index("queue.shutdown"), calls->index("analysis.shutdown"));

    // The next start reads what the shutdown recorded.
    auto next_calls = std::make_shared<Calls>();
    FakeQueue next(data(), next_calls);
    next.mark_runtime_ready();
    ASSERT_TRUE(rt.sync([&] { return next.ready(); }));
    auto stored = next.snapshot();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->paused);
    EXPECT_EQ(stored->pause_reason, "A previous Quarn session closed with unfinished work.");
    EXPECT_EQ(stored->entries[0].status, QueueEntryStatus::Interrupted);
    ASSERT_TRUE(stored->entries[0].error);
    EXPECT_EQ(stored->entries[0].error->code, "interrupted");
    EXPECT_EQ(stored->entries[0].error->message, "Quarn closed before this take finished");
    EXPECT_EQ(stored->entries[1].status, QueueEntryStatus::Pending);
}

TEST_F(RuntimeTest, BoundedShutdownKillsWhatIsLeft) {
    // A sidecar that ignores SIGTERM would hold the stop for its 5 s grace; the bound ends the
    // wait and nothing is left running.
    install_pack(plugins(),
                 PackSpec("vx.test.stubborn").args_(std::vector<std::string>{"--ignore-sigterm"}));
    auto runtime = make_runtime(false);
    boot(runtime);
    const auto pid = *pid_of(runtime->host(), "vx.test.stubborn");
    EXPECT_FALSE(runtime->shutdown_within(300ms));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 3s));
}

TEST_F(RuntimeTest, HandOffSweepRunsEvery15SecondsUntilShutdown) {
    auto clock = std::make_shared<quarn_sidecar::timing::JumpClock>();
    auto o = options();
    o.timing = clock;
    auto made =
        process::EngineRuntime::build(std::move(o), quarn_core::events::EventBus(), rt.executor());
    ASSERT_TRUE(made);
    auto runtime = *made;
    hosts.push_back(runtime->host());
    runtimes.push_back(runtime);
    boot(runtime);
    ASSERT_TRUE(clock->wait_for_sleep(15s, 5s));
    clock->advance(14s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls->count("sibling.sweep with bus"), 0u);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return calls->count("sibling.sweep with bus") == 1; }));
    ASSERT_TRUE(clock->wait_for_sleep(15s, 5s));

    rt.sync([runtime] { return runtime->shutdown(); });
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    clock->advance(60s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls->count("sibling.sweep with bus"), 1u);
    EXPECT_EQ(calls->count("sibling.stop"), 1u);
}

} // namespace

} // namespace runtime_test
