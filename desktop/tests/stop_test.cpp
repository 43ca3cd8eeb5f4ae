// The exit steps against a Core that really serves on loopback: LAN pairing, the engine runtime
// and the server stop in that order, each within its limit; a step that overruns is reported,
// left behind (what it still runs killed) and named in the report; a Core that never started and a
// second stop do nothing.
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/lan_pairing.hpp"
#include "quarn_desktop_lib/stop.hpp"

#include "pair_doubles.hpp"
#include "quarn_core_test/support.hpp"
#include "support.hpp"

#include "quarn_test/expected.hpp"
#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace stop_test {

namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;

struct RuntimeEnv : ::testing::Environment {
    void TearDown() override { vexlo_shell::runtime::shutdown(); }
};
[[maybe_unused]] auto* const kRuntimeEnv = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

struct Observed {
    std::atomic<bool> booted{false};
    std::atomic<bool> engines_down{false};
    std::atomic<bool> killed{false};
};

class SlowEngines final : public host::RuntimeHandle {
public:
    SlowEngines(std::shared_ptr<Observed> seen, std::chrono::milliseconds takes)
        : seen_(std::move(seen)), takes_(takes) {}
    boost::asio::awaitable<void> boot() override {
        seen_->booted = true;
        co_return;
    }
    boost::asio::awaitable<void> shutdown() override {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, takes_);
        co_await t.async_wait(boost::asio::use_awaitable);
        seen_->engines_down = true;
    }
    void kill_now() override { seen_->killed = true; }

private:
    std::shared_ptr<Observed> seen_;
    std::chrono::milliseconds takes_;
};

// A kept Core whose engines take `takes` to wind down; LAN pairing on when a library is given.
struct KeptCore {
    TempDir dir;
    std::shared_ptr<Observed> seen = std::make_shared<Observed>();
    std::shared_ptr<quarn_desktop_test::Library> library;
    CoreProcess process;
    std::uint16_t port = 0;

    KeptCore(std::chrono::milliseconds takes, bool lan) {
        auto registry = quarn_core::registry::Registry::create();
        quarn_core::events::EventBus bus;
        quarn_core::server::CoreConfig config;
        config.token = std::string(64, 'e');
        auto served = vexlo_shell::core_start::run_sync(
            [&] { return quarn_core::server::serve_with_media(config, registry, bus); });
        EXPECT_OK(served);
        if (!served) return;
        Running r;
        r.core = std::make_shared<quarn_core::server::RunningCore>(std::move(*served));
        port = r.core->addr().port();
        r.engines = std::make_shared<SlowEngines>(seen, takes);
        r.gestures = std::make_shared<host::Gestures>();
        if (lan) {
            library = std::make_shared<quarn_desktop_test::Library>();
            fs::create_directories(dir / "pairing");
            write_file(dir.path() / "pairing" / "lan.json",
                       R"({"enabled":true,"bind":"10.0.0.2"})");
            r.lan = vexlo_shell::core_start::run_sync([&] {
                return lan_pairing::start(dir.path(), registry, bus,
                                          std::make_shared<quarn_desktop_test::Keychain>(true),
                                          library);
            });
            EXPECT_NE(r.lan, nullptr);
        }
        process.keep(std::move(r));
    }
    bool serving() const {
        try {
            quarn_core::test::RawClient c(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

TEST(ExitSteps, ACoreThatNeverStartedRunsNoStep) {
    CoreProcess process;
    ::testing::internal::CaptureStderr();
    const auto report = stopping::stop_with(process, {0, 100'000'000});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(report.complete());
    bool ran = false;
    process.boot.arm([&] { ran = true; });
    EXPECT_FALSE(process.boot.open("boot gate: first page load")) << "the gate is closed for good";
    EXPECT_FALSE(ran);
}

TEST(ExitSteps, LanRuntimeAndCoreStopInOrder) {
    KeptCore kept(std::chrono::milliseconds(20), true);
    ASSERT_TRUE(kept.serving());
    ::testing::internal::CaptureStderr();
    const auto report = stopping::stop_with(kept.process, {5, 0});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(report.complete());
    const auto lan = err.find("quarn: exit: lan.shutdown done\n");
    const auto runtime = err.find("quarn: exit: runtime.shutdown done\n");
    const auto core = err.find("quarn: exit: core.shutdown done\n");
    ASSERT_NE(core, std::string::npos) << err;
    EXPECT_LT(lan, runtime) << err;
    EXPECT_LT(runtime, core) << err;
    EXPECT_TRUE(*kept.library->stopped);
    EXPECT_TRUE(kept.seen->engines_down);
    EXPECT_FALSE(kept.seen->killed) << "a runtime that wound down in time is not killed";
    EXPECT_FALSE(kept.seen->booted) << "the closed gate never boots the engines";
    EXPECT_FALSE(kept.serving()) << "the server has stopped";

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(stopping::stop_with(kept.process, {5, 0}).complete());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a second stop does nothing";
}

TEST(ExitSteps, AnOverrunningStepIsReportedAndTheNextRunsAtOnce) {
    KeptCore kept(std::chrono::milliseconds(3000), false);
    ::testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    const auto report = stopping::stop_with(kept.process, {0, 300'000'000});
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.unfinished, std::vector<std::string>{"runtime.shutdown"});
    EXPECT_FALSE(report.complete());
    EXPECT_NE(
        err.find("quarn: exit: runtime.shutdown timed out after 300 ms; exiting without it\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("runtime.shutdown done"), std::string::npos) << err;
    EXPECT_EQ(err.find("lan.shutdown"), std::string::npos) << "no LAN step when pairing is off";
    EXPECT_NE(err.find("quarn: exit: core.shutdown done\n"), std::string::npos) << err;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "exit did not wait for the engines";
    EXPECT_FALSE(kept.seen->engines_down);
    EXPECT_TRUE(kept.seen->killed) << "what the overrun left running is ended at once";
    EXPECT_FALSE(kept.serving());
}

} // namespace

} // namespace stop_test
