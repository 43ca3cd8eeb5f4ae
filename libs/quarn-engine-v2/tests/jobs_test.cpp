// The job client's tables, errors and staging conventions, and the evidence a stored take gets.
#include "quarn_engine_v2/driver.hpp"
#include "quarn_engine_v2/evidence.hpp"
#include "quarn_engine_v2/jobs.hpp"

#include "quarn_engine_api_test/support.hpp"
#include "quarn_test/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace jobs_test {

namespace {

using namespace quarn_engine_v2::jobs;
namespace fs = std::filesystem;
using quarn_engine_api::testing::json;

TEST(LexicalResolve, WalksComponentsWithoutTouchingFiles) {
    EXPECT_EQ(lexical_resolve("/s", "a/../../etc"), fs::path("/etc"));
    EXPECT_EQ(lexical_resolve("/s", "/x"), fs::path("/x"));
    EXPECT_EQ(lexical_resolve("/s", "./a/b"), fs::path("/s/a/b"));
    EXPECT_EQ(lexical_resolve("/", "../.."), fs::path("/"));
}

TEST(StagingSweep, RemovesStaleEntriesAndKeepsProbesAndKeptNames) {
    quarn_test::TempDir dir;
    const auto root = dir.path() / "engine-staging";
    fs::create_directories(root / "job-b" / "inputs");
    std::ofstream(root / "job-b" / "inputs" / "source.wav") << "x";
    std::ofstream(root / "job-a") << "x";
    std::ofstream(root / "engine-actions-probe.json") << "{}";
    fs::create_directories(root / "keep-me");
    std::ofstream(dir.path() / "target") << "t";
    fs::create_symlink(dir.path() / "target", root / "link");
    const auto sweep = sweep_stale_staging(root, {"keep-me"});
    EXPECT_EQ(sweep.removed,
              (std::vector<fs::path>{root / "job-a", root / "job-b", root / "link"}));
    EXPECT_TRUE(sweep.failed.empty());
    EXPECT_TRUE(fs::exists(root / "engine-actions-probe.json"));
    EXPECT_TRUE(fs::exists(root / "keep-me"));
    EXPECT_TRUE(fs::exists(dir.path() / "target")) << "the link's target is not touched";
    const auto none = sweep_stale_staging(dir.path() / "missing", {});
    EXPECT_TRUE(none.removed.empty() && none.failed.empty());
}

TEST(CheckStopped, AFailureWinsOverTheStopFlag) {
    LiveJob live;
    EXPECT_EQ(check_stopped(live, "engine job"), std::nullopt);
    live.stopped = true;
    EXPECT_EQ(check_stopped(live, "engine job"),
              EngineV2Error("job_cancelled", "engine job stopped"));
    live.failure = EngineV2Error("shutdown", "closing");
    EXPECT_EQ(check_stopped(live, "engine job"), EngineV2Error("shutdown", "closing"));
}

// Dependencies whose preparation always fails: every job settles at once with that failure.
class FailingDeps final : public V2JobDeps {
public:
    Async<V2JobContext> prepare(GenerateRequest) override {
        ++prepared;
        co_return std::unexpected(HostError{"this engine is no longer installed"});
    }
    Async<V2JobContext> prepare_derive(quarn_engine_v2::derive::DeriveJob) override {
        co_return std::unexpected(HostError{"no"});
    }
    std::shared_ptr<quarn_engine_api::take_sink::TakeSink> takes() override { return nullptr; }
    void on_idle(std::string) override { ++idle; }
    std::expected<WavFacts, std::string> parse_wav(std::span<const std::byte>) override {
        return std::unexpected(std::string("unused"));
    }
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() override {
        return nullptr;
    }
    fs::path staging_root() override { return dir.path() / "engine-staging"; }
    std::shared_ptr<EngineGate> gate() override { return gate_; }

    quarn_test::TempDir dir;
    std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
    int prepared = 0;
    int idle = 0;
};

V2ClientOptions numbered() {
    auto o = V2ClientOptions::standard();
    auto n = std::make_shared<int>(0);
    o.new_job_id = [n] { return "job-" + std::to_string(++*n); };
    return o;
}

GenerateRequest request() {
    GenerateRequest r;
    r.prompt = "p";
    r.duration_sec = 10.0;
    r.preset = "studio";
    return r;
}

TEST(JobClient, OneLiveJobThenTheSettledStateUntilPruned) {
    boost::asio::io_context io;
    auto deps = std::make_shared<FailingDeps>();
    EngineV2Client client(deps, numbered(), io.get_executor());
    auto first = client.spawn(request(), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "job-1");
    auto queued = client.job_state("job-1");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, quarn_contract::engine::JobStatus::Queued);
    EXPECT_EQ(static_cast<double>(queued->progress), 0.0);
    EXPECT_TRUE(client.weak().has_live_jobs());
    auto busy = client.spawn(request(), std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), EngineV2Error("engine_busy", "the engine already has an active job"));
    io.run();
    auto failed = client.job_state("job-1");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, quarn_contract::engine::JobStatus::Error);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->code, "engine_error");
    EXPECT_EQ(failed->error->message, "this engine is no longer installed");
    EXPECT_FALSE(client.weak().has_live_jobs());
    EXPECT_FALSE(deps->gate_->has_live());
    EXPECT_EQ(deps->idle, 0) << "a job that never reached an engine arms no unload";

    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(client.spawn(request(), std::nullopt));
        io.restart();
        io.run();
    }
    EXPECT_FALSE(client.job_state("job-1")) << "the 65th settled job pushes out the first";
    EXPECT_TRUE(client.job_state("job-2"));
    EXPECT_TRUE(client.job_state("job-65"));
}

TEST(JobClient, AStoppedJobEndsAsStoppedAndAWeakLinkOutlivesNothing) {
    boost::asio::io_context io;
    auto deps = std::make_shared<FailingDeps>();
    WeakEngineV2Client weak;
    {
        EngineV2Client client(deps, numbered(), io.get_executor());
        ASSERT_TRUE(client.spawn(request(), std::nullopt));
        auto live = client.inner()->live_job("job-1");
        ASSERT_TRUE(live);
        live->stopped = true;
        io.run();
        auto state = client.job_state("job-1");
        ASSERT_TRUE(state && state->error);
        EXPECT_EQ(state->error->code, "job_cancelled");
        EXPECT_EQ(state->error->message, "generation stopped");
        weak = client.weak();
    }
    EXPECT_FALSE(weak.has_live_jobs());
}

TEST(JobClient, ProgressRules) {
    Inner inner;
    inner.set("j", quarn_contract::engine::JobStatus::Synth, std::nullopt, std::nullopt);
    EXPECT_EQ(static_cast<double>(inner.state.jobs.at("j").progress), 0.0);
    inner.set("j", quarn_contract::engine::JobStatus::Synth, 0.4, std::nullopt);
    inner.set("j", quarn_contract::engine::JobStatus::Finishing, std::nullopt, std::nullopt);
    EXPECT_EQ(static_cast<double>(inner.state.jobs.at("j").progress), 0.4);
    inner.set("j", quarn_contract::engine::JobStatus::Done, 0.2, std::nullopt);
    EXPECT_EQ(static_cast<double>(inner.state.jobs.at("j").progress), 1.0);
    LiveJob live;
    live.failure = EngineV2Error("shutdown", "closing");
    inner.set("k", quarn_contract::engine::JobStatus::Synth, 0.3, std::nullopt);
    inner.record_failure("k", live, EngineV2Error("poll_failed", "x"));
    const auto& k = inner.state.jobs.at("k");
    EXPECT_EQ(k.error->code, "shutdown");
    EXPECT_EQ(static_cast<double>(k.progress), 0.3);
}

TEST(EvidenceJsonText, IntegersBelowATrillionTimesAThousand) {
    using quarn_engine_v2::evidence::json_text;
    EXPECT_EQ(json_text(quarn_json::Value(30.0)), "30");
    EXPECT_EQ(json_text(quarn_json::Value(-0.0)), "0");
    EXPECT_EQ(json_text(quarn_json::Value(999999999999999.0)), "999999999999999");
    EXPECT_NE(json_text(quarn_json::Value(1e15)), "1000000000000000");
    EXPECT_EQ(json_text(quarn_json::Value(0.5)), "0.5");
    EXPECT_EQ(json_text(json(R"({"b":[1.0,true,"q\""],"a":null})")),
              R"({"b":[1,true,"q\""],"a":null})");
}

TEST(Evidence, PairsPhasesAndRequestFromTheRecipe) {
    using quarn_engine_v2::evidence::build_evidence;
    auto descriptor = quarn_engine_api::v2::parse_engine_descriptor_v2(
        json(quarn_engine_api::testing::descriptor_text()));
    ASSERT_TRUE(descriptor);
    auto recipe = quarn_json::from_text<quarn_engine_api::v2_jobs::EngineRecipeV2>(
        R"({"protocolVersion":2,"operation":"music.generate","providerId":"engine-v2:vx",
            "pluginVersion":"1.0.0","descriptorHash":")" +
        std::string(64, 'a') +
        R"(","profileId":"studio","prompt":"warm","inputs":[],"targetDurationSec":30,
            "common":{"bpm":120},"advanced":{"steps":4},"seed":9})");
    ASSERT_TRUE(recipe) << recipe.error().display();
    V2JobContext ctx{*recipe, {"vx", "1.0.0"}, *descriptor};
    const std::vector<V2PhaseWindow> windows{
        {"a", 10, 20}, {"b", 20, 15}, {"c", 30, 40}, {"d", 40, 50}};
    auto e = build_evidence("job-1", ctx, windows, "preview.wav", [] { return 99; });
    ASSERT_EQ(e.phases.size(), 3u);
    EXPECT_EQ(e.phases[1].phase, quarn_contract::generation_record::GenerationPhaseName::Synth);
    EXPECT_EQ(static_cast<double>(e.phases[1].finished_at), 20.0);
    EXPECT_EQ(static_cast<double>(e.phases[1].duration_ms), 0.0);
    EXPECT_EQ(e.started_at, 10u);
    EXPECT_EQ(e.finished_at, 50u);
    EXPECT_EQ(e.resolved_synth_text,
              "[{\"operation\":\"music.generate\",\"provider_id\":\"engine-v2:vx\","
              "\"plugin_version\":\"1.0.0\",\"descriptor_hash\":\"" +
                  std::string(64, 'a') +
                  "\",\"engine_family\":\"ace-step\",\"profile_id\":\"studio\","
                  "\"model_id\":\"base\",\"model_revision\":\"r1\","
                  "\"advanced\":\"{\\\"steps\\\":4}\",\"preview_output\":\"preview.wav\","
                  "\"target_duration_sec\":30,\"seed\":9,\"bpm\":120}]");
    EXPECT_EQ(e.request.prompt, "warm");
    EXPECT_EQ(e.request.seed, 9u);
    EXPECT_EQ(e.engine.id, "vx");

    auto none = build_evidence("job-2", ctx, {}, std::nullopt, [] { return 77; });
    EXPECT_EQ(none.started_at, 77u);
    EXPECT_EQ(none.finished_at, 77u);
    EXPECT_TRUE(none.phases.empty());
}

} // namespace

namespace {

namespace asio = boost::asio;

TEST(EngineGate, AStartedIdleStopRunsToItsEndBeforeTheEngineIsStartedAgain) {
    asio::io_context io;
    auto gate = std::make_shared<EngineGate>();
    std::vector<std::string> events;
    quarn_async::Watch<bool> began{false};
    quarn_async::Watch<bool> go_on{false};
    gate->arm(io.get_executor(), std::chrono::milliseconds(1), [&]() -> asio::awaitable<void> {
        events.push_back("stop begins");
        began.set(true);
        auto r = go_on.subscribe();
        auto wait = r.wait_for([](bool v) { return v; });
        (void)co_await std::move(wait);
        events.push_back("stop ends");
    });
    auto job = [&]() -> asio::awaitable<void> {
        auto r = began.subscribe();
        auto wait = r.wait_for([](bool v) { return v; });
        (void)co_await std::move(wait);
        gate->disarm(); // too late to abort: the stop is under way
        go_on.set(true);
        auto lock = gate->run_lock().lock();
        auto guard = co_await std::move(lock);
        events.push_back("start");
    };
    asio::co_spawn(io, job(), asio::detached);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"stop begins", "stop ends", "start"}));
}

TEST(EngineGate, ATimerIsReplacedOrDisarmedAndNeverStopsALiveEngine) {
    asio::io_context io;
    auto gate = std::make_shared<EngineGate>();
    int stops = 0;
    auto stop = [&]() -> asio::awaitable<void> {
        ++stops;
        co_return;
    };
    gate->arm(io.get_executor(), std::chrono::hours(1), stop);
    const auto first = gate->armed();
    gate->arm(io.get_executor(), std::chrono::milliseconds(1), stop);
    ASSERT_TRUE(first && gate->armed());
    EXPECT_NE(*first, *gate->armed());
    io.run(); // the hour-long first timer was cancelled, so this returns
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(gate->armed());

    ASSERT_TRUE(gate->admit("job"));
    EXPECT_FALSE(gate->admit("other"));
    gate->arm(io.get_executor(), std::chrono::milliseconds(1), stop);
    io.restart();
    io.run();
    EXPECT_EQ(stops, 1) << "a live job keeps the engine up";
    gate->release("other"); // only the holder releases
    EXPECT_TRUE(gate->has_live());
    gate->release("job");
    gate->arm(io.get_executor(), std::chrono::hours(1), stop);
    gate->disarm();
    io.restart();
    io.run();
    EXPECT_EQ(stops, 1);
}

} // namespace

} // namespace jobs_test
