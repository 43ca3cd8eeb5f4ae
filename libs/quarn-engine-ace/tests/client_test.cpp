// The job client and the transport layer over an engine kept in memory, for what a real engine
// cannot show quickly: deadlines, the job history, the result cap, the properties cache.
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_engine_ace/actions_probe.hpp"
#include "quarn_engine_ace/client.hpp"
#include "quarn_engine_ace/driver.hpp"

#include "quarn_sidecar_test/support.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

namespace client_test {

namespace {

using namespace quarn_engine_ace;
using namespace quarn_sidecar::testing;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobStatus;
using quarn_sidecar::transport::TransportError;
using quarn_sidecar::transport::TransportRequest;
using quarn_sidecar::transport::TransportResponse;

// 48 kHz stereo 16-bit PCM: 100 silent frames.
std::string wav_bytes() {
    return quarn_test::wav::file({quarn_test::wav::kPcm, 2, 48'000, 16}, std::string(400, '\0'));
}

// Answers the engine protocol at once; records each request.
class MemoryEngine final : public quarn_sidecar::transport::SidecarTransport {
public:
    boost::asio::awaitable<std::expected<quarn_sidecar::transport::RawResponse, TransportError>>
    dispatch(std::string, TransportRequest) override {
        co_return std::unexpected(TransportError(TransportError::InvalidRequest{"not used"}));
    }
    boost::asio::awaitable<std::expected<TransportResponse, TransportError>>
    request(std::string plugin, TransportRequest r) override {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        plugins.push_back(plugin);
        TransportResponse out;
        out.status = 200;
        out.headers.emplace_back("content-type", "application/json");
        if (r.path == "/props") {
            ++props_fetches;
            out.body = props;
        } else if (r.path == "/lm" || r.path == "/synth") {
            out.body = R"({"id":")" + r.path.substr(1) + "\"}";
        } else if (never_done) {
            out.status = r.path.ends_with("&result=1") ? 404 : 200;
            out.body = out.status == 404 ? "" : R"({"status":"running"})";
        } else if (r.path.ends_with("&result=1")) {
            if (too_large && r.path.starts_with("/job?id=synth"))
                co_return std::unexpected(TransportError(TransportError::TooLarge{}));
            out.body = r.path.starts_with("/job?id=lm") ? R"({"audio_codes":"abc"})" : wav_bytes();
        }
        co_return out;
    }

    std::mutex mutex;
    std::vector<TransportRequest> seen;
    std::vector<std::string> plugins;
    bool too_large = false;
    bool never_done = false;
    int props_fetches = 0;
    std::string props =
        R"({"models":{"lm":["lm"],"dit":["turbo"],"embedding":["e"],"vae":["v"]},"adapters":[],)"
        R"("default":{"lm_temperature":1,"solver":"euler","timesignature":"","use_cot_caption":false,)"
        R"("adapter_scale":0},"presets":{"turbo":{"inference_steps":8,"guidance_scale":1,"shift":3}},)"
        R"("version":"2"})";
};

// Keeps nothing: these tests look at jobs, not at what became of their takes.
class Sink final : public quarn_engine_api::take_sink::TakeSink {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>>
    add_take(quarn_engine_api::take_sink::Take take) override {
        co_return "t-" + take.job_id;
    }
    boost::asio::awaitable<std::expected<void, std::string>>
    save_preview(std::string, quarn_engine_api::take_sink::Bytes) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>>
    save_evidence(std::string, client::EngineGenerationEvidence) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> discard(std::string) override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> record_prompt(std::string) override {
        co_return std::expected<void, std::string>{};
    }
};

struct ClientTest : ::testing::Test {
    client::EngineDeps deps(std::string plugin = "vx.e") {
        auto d = client::EngineDeps::make(transport::EngineSidecar::bound(engine, plugin),
                                          std::make_shared<Sink>(), rt.executor());
        d.poll_interval_ms = 1;
        int n = 0;
        d.new_job_id = [n]() mutable { return "job-" + std::to_string(++n); };
        return d;
    }
    TestRuntime rt;
    std::shared_ptr<MemoryEngine> engine = std::make_shared<MemoryEngine>();
};

TEST_F(ClientTest, TheHistoryKeepsTheLast64Jobs) {
    client::EngineClient c(deps());
    EXPECT_TRUE(c.ingest_stderr_line("[DiT] Step 1/8 t=1.0").empty()) << "no live job";
    for (int i = 1; i <= 65; ++i) {
        auto id = c.generate(GenerateRequest{}, std::nullopt, std::nullopt);
        ASSERT_TRUE(id) << id.error().message;
        auto s = rt.sync([&] { return c.settled(*id); });
        ASSERT_TRUE(s);
        ASSERT_EQ(s->status, JobStatus::Done) << s->error->message;
    }
    EXPECT_FALSE(c.job_state("job-1"));
    EXPECT_FALSE(rt.sync([&] { return c.settled("job-1"); }));
    EXPECT_FALSE(c.blueprint("job-1"));
    EXPECT_TRUE(c.job_state("job-2"));
    EXPECT_EQ(c.blueprint("job-65"), R"({"audio_codes":"abc"})");
    // The synthesis result is read under the 1 GiB cap; nothing else is capped.
    std::lock_guard lock(engine->mutex);
    for (const auto& r : engine->seen) {
        if (r.path.starts_with("/job?id=synth") && r.path.ends_with("&result=1"))
            EXPECT_EQ(r.max_bytes, std::uint64_t{1} << 30);
        else
            EXPECT_FALSE(r.max_bytes) << r.path;
    }
}

TEST_F(ClientTest, AnOversizeResultEndsTheJobClearly) {
    engine->too_large = true;
    client::EngineClient c(deps());
    auto id = c.generate(GenerateRequest{}, std::nullopt, std::nullopt);
    auto s = rt.sync([&] { return c.settled(*id); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->error->code, "result_too_large");
    EXPECT_EQ(s->error->message, "the synth result is larger than 1073741824 bytes");
}

TEST_F(ClientTest, AnInvalidBlueprintIsRefusedBeforeAnythingIsSent) {
    client::EngineClient c(deps());
    auto id = c.generate(GenerateRequest{}, std::nullopt, std::string(R"({"audio_codes":""})"));
    auto s = rt.sync([&] { return c.settled(*id); });
    EXPECT_EQ(s->error->code, "bad_blueprint");
    EXPECT_EQ(s->error->message, "comparison blueprint is invalid");
    EXPECT_DOUBLE_EQ(s->progress.value(), 0.1);
    EXPECT_TRUE(engine->seen.empty());
}

TEST_F(ClientTest, TransportDeadlinesAndResolvers) {
    auto clock = std::make_shared<transport::SystemClock>();
    transport::EngineTransport t(transport::EngineSidecar::bound(engine, "vx.e"), clock, 0);
    auto past = rt.sync(
        [&] { return t.request(TransportRequest::get("/x"), "lm", clock->now() - 1, nullptr); });
    EXPECT_EQ(past.error(), error::EngineError("timeout", "lm job timed out"));
    auto live = std::make_shared<transport::LiveTransportJob>();
    live->cancel();
    auto stopped = rt.sync(
        [&] { return t.request(TransportRequest::get("/lm"), "lm", clock->now() + 1000, live); });
    EXPECT_EQ(stopped.error(), error::EngineError("job_cancelled", "/lm skipped — job stopped"));
    EXPECT_TRUE(engine->seen.empty()) << "nothing was sent";
    auto cancel = rt.sync([&] { return t.cancel_upstream("a&b?c"); });
    ASSERT_TRUE(cancel);
    EXPECT_EQ(engine->seen.back().path, "/job?id=a%26b%3Fc&cancel=1");
    EXPECT_EQ(engine->seen.back().timeout, std::chrono::milliseconds(1)) << "0 still waits 1 ms";
    EXPECT_EQ(engine->seen.back().method, "POST");

    auto nobody = transport::EngineSidecar::resolving(engine, [] {
        return std::expected<std::string, std::string>(std::unexpect, "no engine plugin installed");
    });
    auto refused = rt.sync([&] { return nobody.request(TransportRequest::get("/props")); });
    EXPECT_EQ(refused.error(), error::EngineError("engine_error", "no engine plugin installed"));
}

// Time that moves only when the client sleeps, by the time asked for.
class StepClock final : public transport::Clock {
public:
    std::int64_t now() const override { return at; }
    boost::asio::awaitable<void> sleep(std::uint64_t ms) override {
        at += static_cast<std::int64_t>(ms);
        ++sleeps;
        co_return;
    }
    std::atomic<std::int64_t> at{5'000'000};
    std::atomic<int> sleeps{0};
};

TEST_F(ClientTest, AJobThatNeverFinishesPollsOnceASecondUntilItsDeadline) {
    engine->never_done = true;
    auto d = deps();
    auto clock = std::make_shared<StepClock>();
    d.clock = clock;
    d.poll_interval_ms = 1'000;
    client::EngineClient c(std::move(d));
    auto id = c.generate(GenerateRequest{}, std::nullopt, std::nullopt);
    auto s = rt.sync([&] { return c.settled(*id); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->error->code, "timeout");
    EXPECT_EQ(s->error->message, "lm job timed out");
    EXPECT_EQ(clock->sleeps.load(), 300) << "five minutes of one-second polls";
    // A job that is no longer live is left alone by a cancel.
    rt.sync([&] { return c.cancel(*id); });
    EXPECT_EQ(c.job_state(*id)->error->code, "timeout");
}

// The host double for the provider: one active pack on a port the test can change.
class PortHost final : public driver::AceHost {
public:
    explicit PortHost(std::shared_ptr<MemoryEngine> e) : engine_(std::move(e)) {}
    std::optional<driver::ActiveEngine> active_engine() const override {
        return driver::ActiveEngine{"vx.e", "1.0.0"};
    }
    std::optional<driver::AceEngineHealth> health(std::string_view) const override {
        return driver::AceEngineHealth{port.load(), true};
    }
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() const override {
        return engine_;
    }
    std::atomic<std::uint16_t> port{4000};

private:
    std::shared_ptr<MemoryEngine> engine_;
};

// Time that moves only when the test moves it.
class HandClock final : public transport::Clock {
public:
    std::int64_t now() const override { return at; }
    boost::asio::awaitable<void> sleep(std::uint64_t) override { co_return; }
    std::atomic<std::int64_t> at{1'000'000};
};

TEST_F(ClientTest, PropertiesAreCachedPerPackVersionAndPortForThirtySeconds) {
    auto host = std::make_shared<PortHost>(engine);
    auto clock = std::make_shared<HandClock>();
    auto provider =
        driver::AceCompatProvider::with_clock(host, std::make_shared<Sink>(), clock, rt.executor());
    const auto fetch = [&] {
        auto info = rt.sync([&] { return provider->engine_info(); });
        EXPECT_TRUE(info && info->runtime)
            << (info && info->runtime_error ? *info->runtime_error : "");
    };
    fetch();
    fetch();
    EXPECT_EQ(engine->props_fetches, 1);
    clock->at += 29'999;
    fetch();
    EXPECT_EQ(engine->props_fetches, 1);
    clock->at += 1;
    fetch();
    EXPECT_EQ(engine->props_fetches, 2);
    host->port = 4001;
    fetch();
    EXPECT_EQ(engine->props_fetches, 3) << "a restarted sidecar is read afresh";
    // A failed read is not kept.
    const std::string good = engine->props;
    engine->props = "{";
    host->port = 4002;
    auto bad = rt.sync([&] { return provider->engine_info(); });
    EXPECT_EQ(bad->runtime_error, "engine /props response is not valid JSON");
    engine->props = good;
    fetch();
    EXPECT_EQ(engine->props_fetches, 5);
    EXPECT_EQ(engine->plugins.back(), "vx.e");
}

struct Lease final : actions_probe::ProbeLease {
    explicit Lease(std::vector<std::string>& calls) : calls_(calls) {}
    boost::asio::awaitable<std::expected<void, std::string>> release() override {
        calls_.push_back("release");
        co_return std::unexpected(std::string("ignored"));
    }
    std::vector<std::string>& calls_;
};

struct ProbeOps final : actions_probe::ActionsProbeOperationDeps {
    boost::asio::awaitable<
        std::expected<std::unique_ptr<actions_probe::ProbeLease>, error::EngineError>>
    begin_mutation() override {
        calls.push_back("begin");
        if (refuse)
            co_return std::unexpected(
                error::EngineError::other("An engine change is in progress."));
        co_return std::make_unique<Lease>(calls);
    }
    std::optional<std::string> engine_id() const override { return id; }
    std::optional<std::string> engine_version(std::string_view) const override { return "3"; }
    boost::asio::awaitable<
        std::expected<actions_probe::EngineActionsProbeEvidence, error::EngineError>>
    run(std::string engine, std::optional<std::string> version) override {
        calls.push_back("run " + engine + " " + version.value_or("-"));
        co_return std::unexpected(error::EngineError("timeout", "repaint probe timed out"));
    }
    bool refuse = false;
    std::optional<std::string> id;
    std::vector<std::string> calls;
};

TEST(ActionsProbeLease, TheLeaseIsGivenBackWhateverTheRunAnswers) {
    TestRuntime rt;
    ProbeOps ops;
    auto none = rt.sync([&] { return actions_probe::run_actions_probe_with_lease(ops); });
    EXPECT_EQ(none.error(), error::EngineError("engine_error", "No engine is installed"));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"begin", "release"}));
    ops.calls.clear();
    ops.id = "vx.e";
    auto ran = rt.sync([&] { return actions_probe::run_actions_probe_with_lease(ops); });
    EXPECT_EQ(ran.error().code, "timeout");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"begin", "run vx.e 3", "release"}));
    ops.calls.clear();
    ops.refuse = true;
    auto refused = rt.sync([&] { return actions_probe::run_actions_probe_with_lease(ops); });
    EXPECT_EQ(refused.error().message, "An engine change is in progress.");
    EXPECT_EQ(ops.calls, std::vector<std::string>{"begin"});
}

} // namespace

} // namespace client_test
