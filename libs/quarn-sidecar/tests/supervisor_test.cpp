// The supervisor with real fake sidecars: start, stop with the forced kill after the grace, hot
// swap, adoption, refusals while installing, listeners, health, and nothing left running when the
// supervisor is dropped.
#include "supervisor_support.hpp"

#include <gtest/gtest.h>

namespace supervisor_test {
namespace {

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

} // namespace
} // namespace supervisor_test
