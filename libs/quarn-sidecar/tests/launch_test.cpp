// Supervised launch and the health wait, against the real fake sidecar: healthy, slow, never
// healthy, exiting early, killed, stuck, and ports held by someone else.
#include "quarn_sidecar_test/support.hpp"

#include "../src/race.hpp"

#include "quarn_sidecar/health.hpp"
#include "quarn_sidecar/instance.hpp"
#include "quarn_sidecar/port.hpp"
#include "quarn_sidecar/secret.hpp"
#include "quarn_sidecar/transport/http.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/child_port.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/refused_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

extern char** environ;

namespace launch_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using instance::Instance;
using instance::LaunchError;

class LaunchTest : public ::testing::Test {
protected:
    LaunchTest() : pack(dir / "plugins", "vx.test.fake", "1.0.0") {
        env.plugins_root = dir / "plugins";
        env.log_dir = dir / "logs";
        env.thread_count = [] { return 2u; };
        parts.executor = rt.executor();
        parts.log = log::Log(log);
    }

    quarn_sdk::sidecar::SidecarManifest manifest(std::vector<std::string> args,
                                                 std::optional<double> timeout_ms = std::nullopt,
                                                 std::optional<std::string> path = std::nullopt) {
        args.push_back("--record");
        args.push_back(record().string());
        auto m = pack.manifest(std::move(args));
        m.executable->health_timeout_ms = timeout_ms;
        m.executable->health_path = std::move(path);
        return m;
    }

    boost::asio::awaitable<std::expected<Instance, LaunchError>>
    launch_on_linux(quarn_sdk::sidecar::SidecarManifest m, bool cpu) {
        co_return co_await instance::launch(
            m, env, quarn_sdk::platform::HostPlatform("linux", "x64"), client, cpu, parts);
    }

    std::expected<Instance, LaunchError> launch(const quarn_sdk::sidecar::SidecarManifest& m,
                                                bool cpu = false) {
        return rt.sync([&] { return launch_on_linux(m, cpu); });
    }

    // Starts a launch and answers at once; the launch's outcome comes with the future.
    std::future<std::optional<std::expected<Instance, LaunchError>>>
    launch_later(const quarn_sdk::sidecar::SidecarManifest& m) {
        using Outcome = std::optional<std::expected<Instance, LaunchError>>;
        return boost::asio::co_spawn(
            rt.executor(),
            [this, m]() -> boost::asio::awaitable<Outcome> {
                co_return co_await launch_on_linux(m, false);
            },
            boost::asio::use_future);
    }

    // Launches every manifest at once and waits for all: the time-out cases then cost one
    // time-out, not one each.
    std::vector<std::expected<Instance, LaunchError>>
    launch_all(const std::vector<quarn_sdk::sidecar::SidecarManifest>& ms) {
        using Outcome = std::optional<std::expected<Instance, LaunchError>>;
        const auto wrap = [](boost::asio::awaitable<std::expected<Instance, LaunchError>> op)
            -> boost::asio::awaitable<Outcome> { co_return co_await std::move(op); };
        std::vector<std::future<Outcome>> pending;
        for (const auto& m : ms) {
            pending.push_back(boost::asio::co_spawn(rt.executor(), wrap(launch_on_linux(m, false)),
                                                    boost::asio::use_future));
        }
        std::vector<std::expected<Instance, LaunchError>> out;
        for (auto& p : pending)
            out.push_back(*p.get());
        return out;
    }

    fs::path record() const { return dir / "requests.jsonl"; }

    std::vector<quarn_json::Value> requests() const {
        std::vector<quarn_json::Value> out;
        for (const auto& line : read_lines(record()))
            out.push_back(*quarn_json::parse(line));
        return out;
    }

    void end(Instance& running) {
        running.child.kill(spawn::KillSignal::Force);
        rt.sync([&] { return running.child.wait_exit(); });
    }

    TempDir dir;
    FakePack pack;
    spawn::SpawnEnv env;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    TestRuntime rt;
    quarn_sidecar::Runtime parts;
    transport::http::HttpClient client;
};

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

// The host lets go of the port it found free for the sidecar to bind; another program that takes
// it first makes the sidecar exit. The launch is then made again on another port, three launches
// at most, and only while someone else holds the port.
TEST_F(LaunchTest, APortTakenBeforeTheSidecarListensIsLaunchedAgainOnAnother) {
    const fs::path env_json = dir / "env.json";
    // The port of the newest instance, once it is one not in `seen`; each waits for its go.
    auto next_port = [&](const std::vector<std::uint16_t>& seen) -> std::optional<std::uint16_t> {
        std::optional<std::uint16_t> port;
        const bool found = eventually([&] {
            const auto written = quarn_json::parse(read_text(env_json));
            if (!written) return false;
            const auto& argv = written->at("argv").as_array();
            for (std::size_t i = 0; i + 1 < argv.size(); ++i)
                if (argv[i] == "--port")
                    port =
                        static_cast<std::uint16_t>(std::stoi(std::string(argv[i + 1].as_string())));
            return port && std::find(seen.begin(), seen.end(), *port) == seen.end();
        });
        return found ? port : std::nullopt;
    };
    auto let_go = [&](std::uint16_t port) {
        std::ofstream(dir / ("go-" + std::to_string(port))).flush();
    };
    std::vector<quarn_storage::UniqueFd> listeners;
    auto take = [&](std::uint16_t port) {
        quarn_storage::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        listeners.push_back(std::move(fd));
    };
    const auto waiting =
        manifest({"--env-out", env_json.string(), "--listen-when", (dir / "go-{port}").string()});
    constexpr std::string_view kWarning =
        "sidecar port taken by another process; launching again on another port";

    // Taken once: the second launch, on a port of its own, is the instance.
    {
        auto later = launch_later(waiting);
        const auto first = next_port({});
        ASSERT_TRUE(first);
        take(*first);
        let_go(*first);
        const auto second = next_port({*first});
        ASSERT_TRUE(second);
        let_go(*second);
        auto running = later.get();
        ASSERT_TRUE(running);
        ASSERT_OK(*running);
        EXPECT_EQ((*running)->port, *second);
        EXPECT_EQ(port::listener_of(*second, *(*running)->child.pid()), port::Listener::Owned);
        const auto warned = log->with_message(kWarning);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].fields.at("id"), "vx.test.fake");
        EXPECT_EQ(warned[0].fields.at("port"), *first);
        end(**running);
    }

    // Taken three times: the third exit is the launch's error.
    {
        fs::remove(env_json);
        auto later = launch_later(waiting);
        std::vector<std::uint16_t> seen;
        for (int i = 0; i < 3; ++i) {
            const auto port = next_port(seen);
            ASSERT_TRUE(port) << i;
            take(*port);
            let_go(*port);
            seen.push_back(*port);
        }
        auto failed = later.get();
        ASSERT_TRUE(failed);
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().display(), kPortTaken);
        EXPECT_EQ(log->count(kWarning), 3u);
    }

    // An exit of its own, with the port free: not launched again, though a second instance
    // (the --once file made) would have been healthy.
    auto own = launch(manifest({"--once", (dir / "once").string(), "--exit-before-listen", "3"}));
    ASSERT_FALSE(own);
    const auto* exited = own.error().get<LaunchError::Exited>();
    ASSERT_NE(exited, nullptr) << own.error().display();
    EXPECT_EQ(exited->exit.code, 3);
    EXPECT_EQ(log->count(kWarning), 3u);
}

// A listener that is not the sidecar's never receives the secret.
class ForeignListenerTest : public LaunchTest {
protected:
    ~ForeignListenerTest() override {
        if (other_ > 0) {
            ::kill(other_, SIGKILL);
            ::waitpid(other_, nullptr, 0);
        }
        if (listener_ >= 0) ::close(listener_);
    }

    std::uint16_t listen_here() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    std::uint32_t other_process() {
        char sleep_arg[] = "sleep";
        char seconds[] = "30";
        char* argv[] = {sleep_arg, seconds, nullptr};
        EXPECT_EQ(::posix_spawnp(&other_, "sleep", nullptr, nullptr, argv, environ), 0);
        return static_cast<std::uint32_t>(other_);
    }

    std::expected<void, health::HealthTimeout> wait(std::uint16_t port, std::uint32_t owner) {
        return rt.sync([&] {
            return health::wait_for_health(client, port, "/health", "secret", 150, owner,
                                           *timing::system_timing());
        });
    }

    int listener_ = -1;
    pid_t other_ = -1;
};

TEST_F(ForeignListenerTest, PortHeldByAnotherProcessIsNeverProbed) {
    const auto port = listen_here();
    EXPECT_EQ(port::listener_of(port, static_cast<std::uint32_t>(::getpid())),
              port::Listener::Owned);
    const auto owner = other_process();
    EXPECT_EQ(port::listener_of(port, owner), port::Listener::Foreign);
    auto waited = wait(port, owner);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().last_failure,
              "port " + std::to_string(port) + " is held by a process outside the sidecar");
    // Nobody connected to the listener.
    EXPECT_LT(::accept(listener_, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ForeignListenerTest, NothingListening) {
    const auto port = quarn_test::refused_port();
    auto waited = wait(port, static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().last_failure,
              "nothing listens on port " + std::to_string(port) + " yet");
}

TEST_F(ForeignListenerTest, ProbeOfAPortWithoutListenerFailsToConnect) {
    const auto port = quarn_test::refused_port();
    auto probed = rt.sync([&] {
        return health::probe(client, "http://127.0.0.1:" + std::to_string(port) + "/health", "s");
    });
    ASSERT_FALSE(probed);
    EXPECT_NE(probed.error().find("Connection refused"), std::string::npos) << probed.error();
}

} // namespace

} // namespace launch_test
