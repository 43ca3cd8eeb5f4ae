#pragma once
// What the supervisor tests share: the breaker's message, and the fixture that runs real fake
// sidecars under a supervisor and records its lifecycle events.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/supervisor.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

namespace supervisor_test {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using supervisor::SidecarLifecycleEvent;
using supervisor::SidecarLifecycleKind;
using supervisor::Supervisor;
using Kind = SidecarLifecycleKind;

inline constexpr std::string_view kBreakerMessage =
    "sidecar circuit breaker open \u2014 not restarting";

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

} // namespace supervisor_test
