// Supervised launch and the health wait, against the real fake sidecar: healthy, slow, never
// healthy, exiting early, killed and stuck.
#include "quarn_sidecar_test/launch_fixture.hpp"

#include "../src/race.hpp"

#include "quarn_sidecar/health.hpp"
#include "quarn_sidecar/secret.hpp"
#include "quarn_test/child_port.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace launch_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using instance::Instance;
using instance::LaunchError;

TEST(HealthyAnswerTest, BodiesAndStatuses) {
    struct Case {
        std::uint16_t status;
        std::string body;
        bool healthy;
    };
    const std::vector<Case> cases{
        {200, R"({"ok":true})", true},
        {200, R"({"status":"ok"})", true},
        {200, R"({"ok":false,"status":"ok"})", true},
        {204, R"({"ok":true,"extra":[1]})", true},
        {200, R"({"status":"OK"})", false},
        {200, R"({"ok":"true"})", false},
        {200, R"([{"ok":true}])", false},
        {200, "true", false},
        {200, R"("ok")", false},
        {503, R"({"ok":true})", false},
        {302, R"({"ok":true})", false},
        {200, "", false},
        {200, "not json", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(health::healthy_answer(c.status, c.body), c.healthy) << c.status << " " << c.body;
}

TEST_F(LaunchTest, HealthySidecarBecomesAnInstance) {
    auto running = launch(manifest({}));
    ASSERT_OK(running);
    EXPECT_EQ(running->id, "vx.test.fake");
    EXPECT_EQ(running->version, "1.0.0");
    EXPECT_EQ(running->secret.size(), 48u);
    EXPECT_FALSE(running->cpu_fallback);
    EXPECT_FALSE(running->child.exit_status());
    EXPECT_EQ(port::listener_of(running->port, *running->child.pid()), port::Listener::Owned);
    const auto seen = requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
        EXPECT_EQ(r.at("path").as_string(), "/health");
        EXPECT_EQ(r.at("sessionHeaders").as_uint64(), 1u);
        EXPECT_FALSE(r.at("refused").as_bool());
    }
    const std::string text = read_text(dir / "logs" / "sidecar-vx.test.fake.log");
    EXPECT_NE(text.find("(port " + std::to_string(running->port) + ") ===\n"), std::string::npos);
    EXPECT_EQ(text.find("[cpu fallback]"), std::string::npos);
    EXPECT_FALSE(log->mentions(running->secret));
    end(*running);
}

TEST_F(LaunchTest, SlowSidecarIsWaitedFor) {
    struct Case {
        std::vector<std::string> args;
        std::chrono::milliseconds at_least;
        std::size_t probes;
    };
    const std::vector<Case> cases{
        {{"--healthy-after", "400"}, 400ms, 2}, // answers 503 first
        {{"--listen-delay", "150"}, 150ms, 1},  // not listening first
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(record(), ec);
        const auto started = std::chrono::steady_clock::now();
        auto running = launch(manifest(c.args));
        ASSERT_OK(running);
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
        EXPECT_GE(requests().size(), c.probes);
        end(*running);
    }
}

TEST_F(LaunchTest, CpuFallbackLaunchIsMarked) {
    auto m = manifest({"--env-out", (dir / "env.json").string()});
    auto running = launch(m, true);
    ASSERT_OK(running);
    EXPECT_TRUE(running->cpu_fallback);
    EXPECT_NE(read_text(dir / "logs" / "sidecar-vx.test.fake.log").find(") [cpu fallback] ===\n"),
              std::string::npos);
    const auto seen = read_json(dir / "env.json");
    if (!std::getenv("GGML_BACKEND")) {
        EXPECT_EQ(seen.at("env").at("GGML_BACKEND").as_string(), "CPU");
    }
    end(*running);
}

TEST_F(LaunchTest, UnhealthyAnswersTimeOut) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> path;
        std::string detail_prefix;
    };
    const std::vector<Case> cases{
        {{"--health-status", "503"}, std::nullopt, "health 503"},
        {{"--health-status", "200", "--health-body", R"({"status":"OK"})"},
         std::nullopt,
         "health 200"},
        {{"--health-status", "200", "--health-body", R"({"ok":"true"})"},
         std::nullopt,
         "health 200"},
        {{"--health-status", "200", "--health-body", "not json"}, std::nullopt, "expected"},
        {{"--health-status", "503", "--health-body", ""}, std::nullopt, "EOF"},
        {{}, "health", "builder error: invalid URL"},
        {{}, "/hang", "health probe had no answer before the deadline"},
    };
    // All at once, each with time enough for a probe even on a loaded machine.
    std::vector<quarn_sdk::sidecar::SidecarManifest> ms;
    for (const auto& c : cases)
        ms.push_back(manifest(c.args, 8000.0, c.path));
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = launch_all(ms);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& failed = outcomes[i];
        ASSERT_FALSE(failed) << c.detail_prefix;
        const auto* timeout = failed.error().get<LaunchError::HealthTimeout>();
        ASSERT_NE(timeout, nullptr) << failed.error().display();
        EXPECT_EQ(timeout->timeout_ms, 8000u);
        EXPECT_TRUE(timeout->detail.starts_with(c.detail_prefix)) << timeout->detail;
        EXPECT_TRUE(failed.error().display().starts_with("sidecar health timeout after 8000ms: "));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(LaunchTest, HealthAnswersThatNeverEndTimeOut) {
    // A health route that keeps sending: every probe is cut off at its byte cap or the
    // deadline, and the launch ends at its time-out. The four launch together with a time-out
    // long enough for a loaded machine to start the child and read past the cap first.
    const std::pair<std::string, std::string> cases[] = {
        {"extension", "response body is too large"},
        {"trailer", "response body is too large"},
        {"extensions", "response body is too large"},
        {"drip", "health probe had no answer before the deadline"},
    };
    std::vector<quarn_sdk::sidecar::SidecarManifest> ms;
    for (const auto& [mode, detail] : cases)
        ms.push_back(
            manifest({"--misbehave", "GET", "/health", mode, "--drip-every", "50"}, 8000.0));
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = launch_all(ms);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        const auto& failed = outcomes[i];
        ASSERT_FALSE(failed);
        const auto* timeout = failed.error().get<LaunchError::HealthTimeout>();
        ASSERT_NE(timeout, nullptr) << failed.error().display();
        EXPECT_EQ(timeout->timeout_ms, 8000u);
        EXPECT_EQ(timeout->detail, cases[i].second);
    }
    // Ends at the time-out rather than hanging on an answer that never finishes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(LaunchTest, AProbeCutAtTheDeadlineKeepsTheEarlierAnswer) {
    // Each answer takes 1,000 ms: the first probe fails with 503, and the time-out comes (the
    // clock is moved past it) while the second is still in flight. The time-out reports what the
    // sidecar answered.
    auto clock = std::make_shared<timing::JumpClock>();
    parts.timing = clock;
    const auto m = manifest({"--health-status", "503", "--health-delay", "1000"}, 60000.0);
    auto launching = launch_later(m);
    // The sidecar has the second probe: the first was answered.
    const bool second = eventually([&] { return requests().size() >= 2; }, 30s);
    clock->advance(60s);
    auto outcome = launching.get();
    ASSERT_TRUE(second);
    ASSERT_TRUE(outcome);
    auto& failed = *outcome;
    ASSERT_FALSE(failed);
    const auto* timeout = failed.error().get<LaunchError::HealthTimeout>();
    ASSERT_NE(timeout, nullptr) << failed.error().display();
    EXPECT_EQ(timeout->detail, "health 503");
}

TEST_F(LaunchTest, TimedOutSidecarIsKilled) {
    // The time-out is crossed by moving the clock once the child is known to run (it has written
    // its pid): with a short real time-out a slow start (a sanitized build) ends the child before
    // the test learns its pid.
    auto clock = std::make_shared<timing::JumpClock>();
    parts.timing = clock;
    const auto m =
        manifest({"--health-status", "503", "--env-out", (dir / "env.json").string()}, 60000.0);
    auto launching = launch_later(m);
    const bool started = eventually([&] { return read_json(dir / "env.json").is_object(); });
    // Not before the health wait runs against the time-out: its cut of the probe at the deadline
    // is a sleep of nearly the whole minute.
    const bool waiting = clock->wait_for_sleep(50s, 10s);
    clock->advance(60s);
    auto outcome = launching.get();
    ASSERT_TRUE(started);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(outcome);
    auto& failed = *outcome;
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().get<LaunchError::HealthTimeout>(), nullptr)
        << failed.error().display();
    const auto pid =
        static_cast<std::uint32_t>(read_json(dir / "env.json").at("pid").to_number<std::int64_t>());
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_TRUE(eventually([&] {
        return read_text(dir / "logs" / "sidecar-vx.test.fake.log").find("signal=SIGKILL") !=
               std::string::npos;
    }));
}

TEST_F(LaunchTest, AbandonedLaunchKillsItsChild) {
    const auto m =
        manifest({"--health-status", "503", "--env-out", (dir / "env.json").string()}, 60000.0);
    // The launch is abandoned once the child is known to run (it has written its pid), not after
    // a fixed time: a slow start (a sanitized build takes about 300 ms) would otherwise end the
    // child before the test learns its pid.
    auto abandoned = rt.sync([&]() -> boost::asio::awaitable<bool> {
        auto launching = instance::launch(m, env, quarn_sdk::platform::HostPlatform("linux", "x64"),
                                          client, false, parts);
        auto started = [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < 1000 && !read_json(dir / "env.json").is_object(); ++i)
                co_await timing::system_timing()->sleep(10ms);
        };
        auto first = co_await quarn_sidecar::detail::race(std::move(launching), started());
        co_return first.index() == 1;
    });
    EXPECT_TRUE(abandoned);
    ASSERT_TRUE(read_json(dir / "env.json").is_object());
    const auto pid =
        static_cast<std::uint32_t>(read_json(dir / "env.json").at("pid").to_number<std::int64_t>());
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(LaunchTest, ProbesAreSpacedAndCutOffByTheInjectedClock) {
    // A sidecar that answers 503 at once: only the clock decides when the next probe goes out
    // and when the wait gives up.
    spawn::SpawnConfig c;
    c.spec.bin = pack.bin;
    c.spec.args = std::vector<std::string>{"--health-status", "503", "--record", record().string()};
    c.plugin_id = pack.id;
    c.version = pack.version;
    c.secret = secret::session_secret();
    c.port = quarn_test::child_port();
    auto child = rt.sync([&] { return spawn::spawn_sidecar(c, env, parts); });
    ASSERT_OK(child);
    const std::uint32_t pid = *child->pid();
    ASSERT_TRUE(
        eventually([&] { return port::listener_of(c.port, pid) == port::Listener::Owned; }));

    auto clock = std::make_shared<ManualClock>();
    auto waiting = boost::asio::co_spawn(
        rt.executor(),
        [&] {
            return health::wait_for_health(client, c.port, "/health", c.secret, 300, pid, *clock);
        },
        boost::asio::use_future);

    // Each turn begins two sleeps: the cut of the probe at the deadline, then the spacing.
    ASSERT_TRUE(clock->wait_for_sleeps(2));
    EXPECT_EQ(requests().size(), 1u);
    std::this_thread::sleep_for(250ms); // real time alone sends nothing
    clock->advance(99ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(requests().size(), 1u);
    clock->advance(1ms);
    ASSERT_TRUE(clock->wait_for_sleeps(4));
    EXPECT_EQ(requests().size(), 2u);
    clock->advance(100ms);
    ASSERT_TRUE(clock->wait_for_sleeps(6));
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

    clock->advance(100ms); // the deadline: no fourth probe
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const auto waited = waiting.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), (health::HealthTimeout{"health 503", 300}));
    EXPECT_EQ(requests().size(), 3u);

    child->kill(spawn::KillSignal::Force);
    rt.sync([&] { return child->wait_exit(); });
}

TEST_F(LaunchTest, ZeroTimeoutSendsNoRequest) {
    auto failed = launch(manifest({}, 0.0));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "sidecar health timeout after 0ms: undefined");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(requests().empty());
}

TEST_F(LaunchTest, EarlyExitsAreReported) {
    struct Case {
        std::vector<std::string> args;
        instance::SidecarExitError exit;
    };
    const std::vector<Case> cases{
        {{"--stderr", "model file missing\\n", "--exit-before-listen", "3"},
         {3, "model file missing\n", std::nullopt}},
        {{"--healthy-after", "100000", "--signal-after", "60"}, {std::nullopt, "", "SIGSEGV"}},
        {{"--healthy-after", "100000", "--signal-after", "60", "--signal", "KILL"},
         {std::nullopt, "", "SIGKILL"}},
    };
    for (const auto& c : cases) {
        auto failed = launch(manifest(c.args));
        ASSERT_FALSE(failed);
        const auto* exited = failed.error().get<LaunchError::Exited>();
        ASSERT_NE(exited, nullptr) << failed.error().display();
        EXPECT_EQ(exited->exit.code, c.exit.code);
        EXPECT_EQ(exited->exit.signal, c.exit.signal);
        EXPECT_EQ(exited->exit.stderr_tail.find(c.exit.stderr_tail), 0u)
            << exited->exit.stderr_tail;
    }
}

TEST_F(LaunchTest, ManifestWithoutExecutableStartsNothing) {
    quarn_sdk::sidecar::SidecarManifest m{"vx.none", "1.0.0", "tool", std::nullopt};
    auto failed = launch(m);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "vx.none has no executable to launch");
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

} // namespace

} // namespace launch_test
