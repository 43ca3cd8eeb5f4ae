// The supervisor with real fake sidecars: start, stop with the forced kill after the grace,
// hot swap, crash watch and circuit breaker, failed restarts, adoption, listeners, GPU-to-CPU
// fallback, and nothing left running when the supervisor is dropped.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/supervisor.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace supervisor_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using supervisor::SidecarLifecycleEvent;
using supervisor::SidecarLifecycleKind;
using supervisor::Supervisor;
using Kind = SidecarLifecycleKind;

constexpr std::string_view kBreakerMessage = "sidecar circuit breaker open \u2014 not restarting";

class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest() : pack(dir / "plugins", "vx.test.fake", "1.0.0") { make("linux", "x64"); }

    ~SupervisorTest() override {
        if (sup) {
            // Sidecars that ignore SIGTERM need the grace to pass: move the clock until done.
            auto stopping = boost::asio::co_spawn(
                rt.executor(), [s = *sup]() { return s.stop_all(); }, boost::asio::use_future);
            while (stopping.wait_for(10ms) != std::future_status::ready)
                clock->advance(5s);
            sup.reset();
        }
        eventually([&] { return clock->sleepers() == 0; }, 5s);
        rt.shutdown();
    }

    void make(std::string os, std::string arch) {
        auto config = test_config(dir / "plugins", dir / "logs", rt.executor(), log, clock);
        config.platform = quarn_sdk::platform::HostPlatform(os, arch);
        config.gpu_fallback =
            std::make_shared<gpu_fallback::GpuFallback>(os, arch, store, log::Log(log));
        sup.emplace(Supervisor::create(std::move(config)));
        sup->on_lifecycle([this](const SidecarLifecycleEvent& e) {
            std::lock_guard lock(events_mutex);
            events.push_back(e);
        });
    }

    std::expected<void, supervisor::SupervisorError>
    start(const quarn_sdk::sidecar::SidecarManifest& m) {
        return rt.sync([&] { return sup->start(m); });
    }
    void stop(const std::string& id) {
        rt.sync([&] { return sup->stop(id); });
    }
    std::expected<void, supervisor::SupervisorError>
    hot_swap(const quarn_sdk::sidecar::SidecarManifest& m) {
        return rt.sync([&] { return sup->hot_swap(m); });
    }

    std::optional<std::uint32_t> pid_of(const std::string& id) {
        auto entry = sup->get(id);
        if (!entry) return std::nullopt;
        return entry->state()->instance.child.pid();
    }
    std::optional<std::uint16_t> port_of(const std::string& id) {
        auto entry = sup->get(id);
        if (!entry) return std::nullopt;
        return entry->state()->instance.port;
    }

    std::vector<SidecarLifecycleEvent> seen() {
        std::lock_guard lock(events_mutex);
        return events;
    }
    std::vector<Kind> kinds() {
        std::vector<Kind> out;
        for (const auto& e : seen())
            out.push_back(e.kind);
        return out;
    }

    TempDir dir;
    FakePack pack;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<MemoryComputeStore> store = std::make_shared<MemoryComputeStore>();
    std::shared_ptr<timing::JumpClock> clock = std::make_shared<timing::JumpClock>();
    TestRuntime rt;
    std::optional<Supervisor> sup;
    std::mutex events_mutex;
    std::vector<SidecarLifecycleEvent> events;
};

TEST_F(SupervisorTest, StartIsIdempotent) {
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    const auto pid = pid_of(pack.id);
    ASSERT_TRUE(pid);
    const auto started = log->with_message("sidecar started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "quarn_sidecar::supervisor");
    EXPECT_EQ(started[0].fields.at("id").as_string(), "vx.test.fake");
    EXPECT_EQ(started[0].fields.at("version").as_string(), "1.0.0");
    EXPECT_EQ(started[0].fields.at("port").as_uint64(), *port_of(pack.id));
    EXPECT_EQ(started[0].fields.at("compute").as_string(), "");

    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    EXPECT_EQ(pid_of(pack.id), pid);
    EXPECT_EQ(log->count("sidecar started"), 1u);

    quarn_sdk::sidecar::SidecarManifest none{"vx.none", "1.0.0", "tool", std::nullopt};
    {
        auto r = start(none);
        ASSERT_OK(r);
    }
    EXPECT_FALSE(sup->get("vx.none"));
}

TEST_F(SupervisorTest, StartFailureRegistersNothing) {
    auto failed = start(pack.manifest({"--exit-before-listen", "7"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "sidecar exited before healthy (code=7 signal=null)");
    EXPECT_TRUE(sup->health_all().empty());
}

TEST_F(SupervisorTest, StopForcesAfterTheGrace) {
    {
        auto r = start(pack.manifest({"--ignore-sigterm"}));
        ASSERT_OK(r);
    }
    const auto pid = *pid_of(pack.id);
    const auto real_start = std::chrono::steady_clock::now();
    auto stopping = boost::asio::co_spawn(
        rt.executor(), [s = *sup, id = pack.id]() { return s.stop(id); }, boost::asio::use_future);
    ASSERT_TRUE(clock->wait_for_sleep(5000ms, 5s));
    ASSERT_TRUE(eventually([&] {
        return read_text(dir / "logs" / "sidecar-vx.test.fake.log")
                   .find("fake sidecar: SIGTERM ignored") != std::string::npos;
    }));
    EXPECT_FALSE(process_gone(pid)); // SIGTERM is ignored; the grace runs
    EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
    clock->advance(5s);
    stopping.get();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 3s);
    EXPECT_FALSE(sup->get(pack.id));
    EXPECT_EQ(log->count("sidecar stopped"), 1u);
    EXPECT_EQ(log->count("sidecar exited unexpectedly"), 0u);
    EXPECT_TRUE(eventually([&] {
        return read_text(dir / "logs" / "sidecar-vx.test.fake.log").find("signal=SIGKILL") !=
               std::string::npos;
    }));
    EXPECT_TRUE(seen().empty());
}

TEST_F(SupervisorTest, StopWithinTheGraceNeedsNoForce) {
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    stop(pack.id);
    EXPECT_FALSE(sup->get(pack.id));
    EXPECT_TRUE(eventually([&] {
        return read_text(dir / "logs" / "sidecar-vx.test.fake.log").find("signal=SIGTERM") !=
               std::string::npos;
    }));
    EXPECT_TRUE(seen().empty());

    stop("vx.unknown");
    EXPECT_EQ(log->count("sidecar stopped"), 1u);
}

TEST_F(SupervisorTest, HotSwapReplacesTheProcess) {
    FakePack v2(dir / "plugins", pack.id, "2.0.0");
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    const auto old_pid = *pid_of(pack.id);
    const auto old_port = *port_of(pack.id);
    ASSERT_TRUE(hot_swap(v2.manifest()));
    EXPECT_NE(*pid_of(pack.id), old_pid);
    EXPECT_NE(*port_of(pack.id), old_port);
    EXPECT_TRUE(process_gone(old_pid));
    const auto swapped = log->with_message("sidecar hot-swapped");
    ASSERT_EQ(swapped.size(), 1u);
    EXPECT_EQ(swapped[0].fields.at("version").as_string(), "2.0.0");
    EXPECT_EQ(swapped[0].fields.at("port").as_uint64(), *port_of(pack.id));
    EXPECT_EQ(log->count("sidecar started"), 1u);
    EXPECT_EQ(sup->health_all().at(pack.id).version, "2.0.0");
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(seen().empty()); // the old process's end was asked for

    // A swap whose launch fails leaves the running version alone.
    FakePack broken(dir / "plugins", pack.id, "3.0.0");
    const auto pid = *pid_of(pack.id);
    auto failed = hot_swap(broken.manifest({"--exit-before-listen", "2"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "sidecar exited before healthy (code=2 signal=null)");
    EXPECT_EQ(pid_of(pack.id), pid);
    EXPECT_FALSE(process_gone(pid));
    EXPECT_TRUE(sup->health_all().at(pack.id).running);
}

TEST_F(SupervisorTest, StopRacingAHotSwapLeavesTheNewEntry) {
    FakePack v2(dir / "plugins", pack.id, "2.0.0");
    {
        auto r = start(pack.manifest({"--ignore-sigterm"}));
        ASSERT_OK(r);
    }
    const auto old_pid = *pid_of(pack.id);
    // The swap launches the new version and then waits out the old one's grace.
    auto m2 = v2.manifest();
    m2.executable->health_timeout_ms = 2000; // its health waits stay shorter than a grace
    auto swapping = boost::asio::co_spawn(
        rt.executor(), [s = *sup, m2] { return s.hot_swap(m2); }, boost::asio::use_future);
    ASSERT_TRUE(clock->wait_for_sleep(5000ms, 10s));
    // A stop that begins a second later still finds the old entry and waits out a grace of its
    // own, which ends a second after the swap's.
    clock->advance(1000ms);
    auto stopping = boost::asio::co_spawn(
        rt.executor(), [s = *sup, id = pack.id] { return s.stop(id); }, boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));

    // Enough for the swap's grace only: it force-kills the old process and adopts the new one.
    clock->advance(4500ms);
    ASSERT_EQ(swapping.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(swapping.get());
    // The stop then sees the old process gone and finds the new entry registered.
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    stopping.get();
    EXPECT_TRUE(process_gone(old_pid));
    ASSERT_TRUE(sup->get(pack.id));
    EXPECT_NE(*pid_of(pack.id), old_pid);
    const auto health = sup->health_all().at(pack.id);
    EXPECT_TRUE(health.running);
    EXPECT_EQ(health.version, "2.0.0");
    EXPECT_EQ(log->count("sidecar hot-swapped"), 1u);
    EXPECT_EQ(log->count("sidecar stopped"), 1u);
}

TEST_F(SupervisorTest, HotSwapOfAnUnknownIdStarts) {
    ASSERT_TRUE(hot_swap(pack.manifest()));
    EXPECT_TRUE(pid_of(pack.id));
    EXPECT_EQ(log->count("sidecar started"), 1u);
    EXPECT_EQ(log->count("sidecar hot-swapped"), 0u);
}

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
        {"health time-out", (dir / "never-listens.sh").string(),
         "sidecar health timeout after 3000ms: nothing listens on port "},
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

TEST_F(SupervisorTest, AdoptStopsTheInstanceItReplaces) {
    auto first = rt.sync([&] { return sup->launch(pack.manifest(), false); });
    ASSERT_TRUE(first);
    const auto first_pid = *first->child.pid();
    ASSERT_TRUE(sup->adopt(pack.manifest(), std::move(*first)));
    auto second = rt.sync([&] { return sup->launch(pack.manifest(), false); });
    ASSERT_TRUE(second);
    const auto second_port = second->port;
    ASSERT_TRUE(sup->adopt(pack.manifest(), std::move(*second)));
    EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }));
    EXPECT_EQ(*port_of(pack.id), second_port);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(sup->health_all().at(pack.id).running);
}

TEST_F(SupervisorTest, InstallingRefusesStartsAndAdoptions) {
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    sup->set_installing(true);
    const std::string text = "sidecars are stopped while an update installs";
    FakePack other(dir / "plugins", "vx.test.other", "1.0.0");
    auto refused = start(other.manifest());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), text);
    auto swap = hot_swap(pack.manifest());
    ASSERT_FALSE(swap);
    EXPECT_EQ(swap.error().display(), text);

    sup->set_installing(false);
    auto handed = rt.sync([&] { return sup->launch(other.manifest(), false); });
    ASSERT_TRUE(handed);
    const auto pid = *handed->child.pid();
    sup->set_installing(true);
    auto adopted = sup->adopt(other.manifest(), std::move(*handed));
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().display(), text);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_FALSE(sup->get(other.id));
    sup->set_installing(false);
}

TEST_F(SupervisorTest, FailingListenerDoesNotStopTheOthers) {
    sup->on_lifecycle(
        [](const SidecarLifecycleEvent&) { throw std::runtime_error("listener bug"); });
    std::vector<Kind> later;
    std::mutex m;
    sup->on_lifecycle([&](const SidecarLifecycleEvent& e) {
        std::lock_guard lock(m);
        later.push_back(e.kind);
    });
    sup->notify_lifecycle({"vx.x", Kind::CircuitOpen, std::nullopt});
    {
        std::lock_guard lock(m);
        EXPECT_EQ(later, (std::vector<Kind>{Kind::CircuitOpen}));
    }
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::CircuitOpen})); // registered first, called first
    const auto failed = log->with_message("sidecar lifecycle listener failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Error);
    EXPECT_EQ(failed[0].fields.at("id").as_string(), "vx.x");
    EXPECT_EQ(failed[0].fields.at("kind").as_string(), "CircuitOpen");
}

TEST_F(SupervisorTest, HealthOfEveryEntryInIdOrder) {
    EXPECT_TRUE(sup->health_all().empty());
    FakePack a(dir / "plugins", "vx.a", "0.1.0");
    FakePack z(dir / "plugins", "vx.z", "0.2.0");
    {
        auto r = start(z.manifest());
        ASSERT_OK(r);
    }
    {
        auto r = start(a.manifest());
        ASSERT_OK(r);
    }
    const auto all = sup->health_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.begin()->first, "vx.a");
    const auto json = quarn_json::to_string(all.at("vx.z").to_json());
    EXPECT_EQ(json, R"({"running":true,"port":)" + std::to_string(*port_of("vx.z")) +
                        R"(,"version":"0.2.0","breakerOpen":false})");
}

TEST_F(SupervisorTest, DroppedSupervisorLeavesNoSidecarRunning) {
    FakePack other(dir / "plugins", "vx.test.other", "1.0.0");
    {
        auto r = start(pack.manifest({"--spawn-grandchild", (dir / "grandchild").string()}));
        ASSERT_OK(r);
    }
    {
        auto r = start(other.manifest({"--ignore-sigterm"}));
        ASSERT_OK(r);
    }
    const std::vector<std::uint32_t> pids{
        *pid_of(pack.id), *pid_of(other.id),
        static_cast<std::uint32_t>(std::stoul(read_text(dir / "grandchild")))};
    for (auto pid : pids)
        EXPECT_FALSE(process_gone(pid));
    sup.reset(); // the only handle
    for (auto pid : pids)
        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
    EXPECT_EQ(log->count("sidecar exited unexpectedly"), 0u);
}

TEST_F(SupervisorTest, TakeDoneRecordsGpuSuccessOnlyWhereTheFallbackApplies) {
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    sup->note_take_done(pack.id);
    sup->note_take_done("vx.unknown");
    EXPECT_EQ(store->gets() + store->sets(), 0u); // Linux: the record is never touched
}

TEST_F(SupervisorTest, GpuFaultAtStartupRelaunchesOnTheCpu) {
    make("darwin", "arm64");
    {
        auto r = start(pack.manifest({"--gpu-fault"}));
        ASSERT_OK(r);
    }
    EXPECT_TRUE(sup->get(pack.id)->state()->instance.cpu_fallback);
    const auto warned = log->with_message("engine GPU backend failed; relaunching on the CPU");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("phase").as_string(), "startup");
    EXPECT_EQ(warned[0].fields.at("exit").as_string(), "exit code 1");
    EXPECT_NE(std::string(warned[0].fields.at("stderr").as_string()).find("ggml_metal_init: error"),
              std::string::npos);
    const auto started = log->with_message("sidecar started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields.at("compute").as_string(), "cpu (GPU fallback)");
    const auto record = store->get(pack.id, pack.version);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mode, gpu_fallback::ComputeMode::Cpu);
    EXPECT_EQ(record->reason, "exit code 1");

    // The next start goes straight to the CPU; a finished take records nothing.
    stop(pack.id);
    {
        auto r = start(pack.manifest({"--gpu-fault"}));
        ASSERT_OK(r);
    }
    EXPECT_EQ(log->count("engine GPU backend failed; relaunching on the CPU"), 1u);
    EXPECT_TRUE(sup->get(pack.id)->state()->instance.cpu_fallback);
    const auto sets = store->sets();
    sup->note_take_done(pack.id);
    EXPECT_EQ(store->sets(), sets);
}

TEST_F(SupervisorTest, GpuFaultWhileRunningRelaunchesOnTheCpu) {
    make("darwin", "arm64");
    {
        auto r = start(pack.manifest({"--gpu-fault-after", "20"}));
        ASSERT_OK(r);
    }
    ASSERT_TRUE(log->wait_for("sidecar restarted"));
    const auto warned = log->with_message("engine GPU backend failed; relaunching on the CPU");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("phase").as_string(), "running");
    EXPECT_EQ(warned[0].fields.at("exit").as_string(), "signal SIGABRT");
    EXPECT_NE(std::string(warned[0].fields.at("stderr").as_string()).find("Metal"),
              std::string::npos);
    EXPECT_EQ(log->with_message("sidecar restarted")[0].fields.at("compute").as_string(),
              "cpu (GPU fallback)");
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen()[1], (SidecarLifecycleEvent{pack.id, Kind::Restarted, true}));
    EXPECT_TRUE(sup->get(pack.id)->state()->instance.cpu_fallback);
}

TEST_F(SupervisorTest, GpuSuccessIsRecordedOnceAndStays) {
    make("darwin", "arm64");
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    sup->note_take_done(pack.id);
    const auto record = store->get(pack.id, pack.version);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mode, gpu_fallback::ComputeMode::Gpu);
    EXPECT_FALSE(record->reason);
    const auto sets = store->sets();
    sup->note_take_done(pack.id);
    EXPECT_EQ(store->sets(), sets);
}

} // namespace

} // namespace supervisor_test
