// The supervisor's crash watch with real fake sidecars: restarts in the same entry, the circuit
// breaker and its window, failed restarts, and a stop during a relaunch.
#include "supervisor_support.hpp"

#include <gtest/gtest.h>

namespace supervisor_test {
namespace {

TEST_F(SupervisorTest, CrashIsRestartedInTheSameEntry) {
    ASSERT_TRUE(start(pack.manifest(
        {"--once", (dir / "once").string(), "--exit-after-healthy", "20", "--exit-code", "9"})));
    const auto entry = sup->get(pack.id);
    const auto first_pid = *pid_of(pack.id);
    ASSERT_TRUE(log->wait_for("sidecar restarted"));
    EXPECT_EQ(sup->get(pack.id), entry);
    EXPECT_NE(*pid_of(pack.id), first_pid);
    const auto exited = log->with_message("sidecar exited unexpectedly");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0].level, log::Level::Warn);
    EXPECT_EQ(exited[0].fields.at("code").as_uint64(), 9u);
    EXPECT_TRUE(exited[0].fields.at("signal").is_null());
    const auto restarted = log->with_message("sidecar restarted");
    EXPECT_EQ(restarted[0].fields.at("port").as_uint64(), *port_of(pack.id));
    EXPECT_EQ(restarted[0].fields.at("compute").as_string(), "");
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen(),
              (std::vector<SidecarLifecycleEvent>{{pack.id, Kind::UnexpectedExit, std::nullopt},
                                                  {pack.id, Kind::Restarted, std::nullopt}}));
    const auto health = sup->health_all().at(pack.id);
    EXPECT_TRUE(health.running);
    EXPECT_FALSE(health.breaker_open);
}

TEST_F(SupervisorTest, FourthCrashWithinTheWindowOpensTheBreaker) {
    {
        auto r = start(pack.manifest({"--exit-after-healthy", "10"}));
        ASSERT_OK(r);
    }
    ASSERT_TRUE(log->wait_for(kBreakerMessage));
    EXPECT_TRUE(eventually([&] { return kinds().size() >= 8; }));
    EXPECT_EQ(kinds(),
              (std::vector<Kind>{Kind::UnexpectedExit, Kind::Restarted, Kind::UnexpectedExit,
                                 Kind::Restarted, Kind::UnexpectedExit, Kind::Restarted,
                                 Kind::UnexpectedExit, Kind::CircuitOpen}));
    EXPECT_EQ(log->count("sidecar restarted"), 3u);
    const auto breaker = log->with_message(kBreakerMessage);
    ASSERT_EQ(breaker.size(), 1u);
    EXPECT_EQ(breaker[0].level, log::Level::Error);
    const auto health = sup->health_all().at(pack.id);
    EXPECT_FALSE(health.running);
    EXPECT_TRUE(health.breaker_open);
    EXPECT_EQ(health.to_json(),
              quarn_json::parse(R"({"running":false,"port":)" + std::to_string(health.port) +
                                R"(,"version":"1.0.0","breakerOpen":true})")
                  .value());

    // Start leaves an open breaker alone until a stop removes the entry.
    {
        auto r = start(pack.manifest({"--exit-after-healthy", "10"}));
        ASSERT_OK(r);
    }
    EXPECT_EQ(log->count("sidecar started"), 1u);
    stop(pack.id);
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    const auto fresh = sup->health_all().at(pack.id);
    EXPECT_TRUE(fresh.running);
    EXPECT_FALSE(fresh.breaker_open);
}

TEST_F(SupervisorTest, CrashesSpacedBeyondTheWindowNeverOpenTheBreaker) {
    {
        auto r = start(pack.manifest({"--exit-after-healthy", "150"}));
        ASSERT_OK(r);
    }
    for (std::size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(log->wait_for("sidecar restarted", n)) << n;
        clock->advance(61s);
    }
    EXPECT_EQ(log->count(kBreakerMessage), 0u);
    stop(pack.id);
}

TEST_F(SupervisorTest, CrashWindowEdgeAndTheRegisteredEntryCheck) {
    // A supervisor whose clock stands still, and an entry it never registered: its crash
    // handling counts the crash but must not relaunch anything for it.
    auto launched = rt.sync([&] { return sup->launch(pack.manifest(), false); });
    ASSERT_OK(launched);
    auto frozen_clock = std::make_shared<ManualClock>();
    const Supervisor frozen = Supervisor::create(
        test_config(dir / "plugins", dir / "logs", rt.executor(), log, frozen_clock));
    std::vector<Kind> frozen_kinds;
    frozen.on_lifecycle([&](const SidecarLifecycleEvent& e) { frozen_kinds.push_back(e.kind); });
    auto entry = std::make_shared<supervisor::Supervised>(pack.manifest(), std::move(*launched));
    const auto crash = [&] {
        auto handling = boost::asio::co_spawn(
            rt.executor(), [&] { return frozen.on_crash(entry, false); }, boost::asio::use_future);
        return handling.wait_for(10s) == std::future_status::ready;
    };
    const timing::Instant now = frozen_clock->now();

    // A crash exactly 60 s old no longer counts: three in the window, the breaker stays closed.
    entry->state()->crashes = {now - 60s, now - 30s, now - 1s};
    ASSERT_TRUE(crash());
    {
        auto state = entry->state();
        EXPECT_EQ(state->crashes, (std::vector<timing::Instant>{now - 30s, now - 1s, now}));
        EXPECT_FALSE(state->breaker_open);
    }
    EXPECT_EQ(log->count("sidecar restarted") + log->count("sidecar restart failed"), 0u);
    const auto launches = [&] {
        const std::string text = read_text(dir / "logs" / "sidecar-vx.test.fake.log");
        std::size_t n = 0;
        for (auto at = text.find("=== launch"); at != std::string::npos;
             at = text.find("=== launch", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(launches(), 1u);

    // One millisecond younger and it counts: the fourth crash opens the breaker.
    entry->state()->crashes = {now - 59999ms, now - 30s, now - 1s};
    ASSERT_TRUE(crash());
    {
        auto state = entry->state();
        EXPECT_EQ(state->crashes.size(), 4u);
        EXPECT_TRUE(state->breaker_open);
    }
    EXPECT_EQ(frozen_kinds, (std::vector<Kind>{Kind::CircuitOpen}));
    EXPECT_EQ(log->count(kBreakerMessage), 1u);
    EXPECT_EQ(launches(), 1u);

    const auto child = entry->state()->instance.child;
    child.kill(spawn::KillSignal::Force);
    rt.sync([&] { return child.wait_exit(); });
}

TEST_F(SupervisorTest, FailedRestartLeavesTheEntryNotRunningUntilStarted) {
    struct Case {
        const char* name;
        std::string replacement; // what bin/fake becomes after the first start
        std::string error_prefix;
    };
    std::ofstream(dir / "never-listens.sh") << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(dir / "never-listens.sh", fs::perms::owner_all);
    const std::vector<Case> cases{
        {"early exit", "/bin/false", "sidecar exited before healthy (code=1 signal=null)"},
        // What the time-out then says of the port depends on whether another program of the
        // machine took it meanwhile (a busy machine's tests do): either way it is the time-out.
        {"health time-out", (dir / "never-listens.sh").string(),
         "sidecar health timeout after 3000ms: "},
    };
    for (const auto& c : cases) {
        log = std::make_shared<RecordingLog>();
        make("linux", "x64");
        auto m = pack.manifest({"--once", (dir / (std::string(c.name) + ".once")).string(),
                                "--exit-after-healthy", "30"});
        m.executable->health_timeout_ms = 3000; // the first start must succeed on a loaded machine
        ASSERT_TRUE(start(m)) << c.name;
        const fs::path bin = pack.version_dir / pack.bin;
        fs::remove(bin);
        fs::create_symlink(c.replacement, bin);
        ASSERT_TRUE(log->wait_for("sidecar restart failed")) << c.name;
        const auto failed = log->with_message("sidecar restart failed");
        EXPECT_EQ(failed[0].level, log::Level::Error);
        EXPECT_TRUE(
            std::string(failed[0].fields.at("error").as_string()).starts_with(c.error_prefix))
            << failed[0].fields.at("error").as_string();
        const auto health = sup->health_all().at(pack.id);
        EXPECT_FALSE(health.running) << c.name;
        EXPECT_FALSE(health.breaker_open) << c.name;

        // A later start launches it again.
        fs::remove(bin);
        fs::create_symlink(fake_sidecar(), bin);
        ASSERT_TRUE(start(m)) << c.name;
        EXPECT_TRUE(sup->health_all().at(pack.id).running) << c.name;
        EXPECT_EQ(log->count("sidecar started"), 2u) << c.name;
        stop(pack.id);
    }
}

TEST_F(SupervisorTest, StopDuringARelaunchKillsTheNewProcess) {
    const fs::path env_file = dir / "env.json";
    ASSERT_TRUE(
        start(pack.manifest({"--once", (dir / "once").string(), "--exit-after-healthy", "20",
                             "--later-listen-delay", "400", "--env-out", env_file.string()})));
    const auto first =
        static_cast<std::uint32_t>(read_json(env_file).at("pid").to_number<std::int64_t>());
    ASSERT_TRUE(log->wait_for("sidecar exited unexpectedly"));
    std::uint32_t second = first;
    ASSERT_TRUE(eventually([&] {
        const auto v = read_json(env_file);
        if (v.is_object())
            second = static_cast<std::uint32_t>(v.at("pid").to_number<std::int64_t>());
        return second != first;
    }));
    stop(pack.id);
    EXPECT_FALSE(sup->get(pack.id));
    EXPECT_TRUE(eventually([&] { return process_gone(second); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::UnexpectedExit}));
    EXPECT_EQ(log->count("sidecar restarted"), 0u);
    EXPECT_FALSE(sup->get(pack.id));
}

} // namespace
} // namespace supervisor_test
