// The boot gate: the engines boot once, at the first finished page load or at the fallback
// timer, whichever comes first, and never once the gate is closed.
#include "quarn_desktop_lib/boot.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/marks.hpp"

#include "quarn_log/log.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace boot_gate_test {

namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_desktop_test::eventually;
using quarn_desktop_test::StateOnlyApp;

std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& [phase, ms] : marks::testing::kept().entries)
        out.push_back(phase);
    return out;
}

// One operation on a gate and what it must answer.
struct Step {
    enum Op { Arm, Open, Close } op;
    bool open_result = false; // Open only
};

struct Row {
    const char* what;
    std::vector<Step> steps;
    std::vector<int> ran; // which armed actions ran (1 = the first arm, ...), in order
    std::vector<std::string> marks;
};

TEST(BootGate, StateTable) {
    const std::vector<Row> rows = {
        {"idle, open: no action, no mark", {{Step::Open, false}}, {}, {}},
        {"armed, open: the action runs after the mark",
         {{Step::Arm}, {Step::Open, true}},
         {1},
         {"reason"}},
        {"armed twice: only the second runs",
         {{Step::Arm}, {Step::Arm}, {Step::Open, true}},
         {2},
         {"reason"}},
        {"open twice: the second finds nothing",
         {{Step::Arm}, {Step::Open, true}, {Step::Open, false}},
         {1},
         {"reason"}},
        {"opened, then armed: runs at once without a mark",
         {{Step::Open, false}, {Step::Arm}},
         {1},
         {}},
        {"closed before open: dropped unrun",
         {{Step::Arm}, {Step::Close}, {Step::Open, false}},
         {},
         {}},
        {"closed, then armed: dropped", {{Step::Close}, {Step::Arm}, {Step::Open, false}}, {}, {}},
        {"opened, closed, armed: dropped",
         {{Step::Arm}, {Step::Open, true}, {Step::Close}, {Step::Arm}},
         {1},
         {"reason"}},
    };
    for (const Row& row : rows) {
        marks::testing::reset();
        boot::BootGate gate;
        std::vector<int> ran;
        int arms = 0;
        for (const Step& s : row.steps) {
            switch (s.op) {
            case Step::Arm: {
                const int n = ++arms;
                gate.arm([&ran, n] { ran.push_back(n); });
                break;
            }
            case Step::Open:
                EXPECT_EQ(gate.open("reason"), s.open_result) << row.what;
                break;
            case Step::Close:
                gate.close();
                break;
            }
        }
        EXPECT_EQ(ran, row.ran) << row.what;
        EXPECT_EQ(phases(), row.marks) << row.what;
    }
}

TEST(BootGate, ActionAndMarkRunOutsideTheLock) {
    // An action that uses the gate itself would deadlock if it ran under the gate's lock.
    marks::testing::reset();
    boot::BootGate gate;
    bool inner = true;
    gate.arm([&] { inner = gate.open("again"); });
    EXPECT_TRUE(gate.open("first"));
    EXPECT_FALSE(inner);
    EXPECT_EQ(phases(), (std::vector<std::string>{"first"}));
}

TEST(BootGate, FallbackTimerOpensWhenNoPageLoads) {
    marks::testing::reset();
    boot::BootGate gate;
    std::atomic<int> runs{0};
    gate.arm([&] { ++runs; });
    gate.open_later(std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_EQ(phases(), (std::vector<std::string>{"boot gate: fallback timer"}));
    EXPECT_FALSE(gate.open("boot gate: first page load")) << "a later page load finds nothing";
    EXPECT_EQ(runs.load(), 1);
}

TEST(BootGate, PageLoadFirstLeavesTheTimerNothing) {
    marks::testing::reset();
    boot::BootGate gate;
    std::atomic<int> runs{0};
    gate.arm([&] { ++runs; });
    // A second gate handle armed after the timer proves the timer has fired.
    boot::BootGate witness;
    std::atomic<bool> fired{false};
    witness.arm([&] { fired = true; });
    gate.open_later(std::chrono::milliseconds(20));
    witness.open_later(std::chrono::milliseconds(250));
    EXPECT_TRUE(gate.open("boot gate: first page load"));
    ASSERT_TRUE(eventually([&] { return fired.load(); }));
    EXPECT_EQ(runs.load(), 1);
    const auto p = phases();
    EXPECT_EQ(std::count(p.begin(), p.end(), "boot gate: first page load"), 1);
    EXPECT_EQ(std::count(p.begin(), p.end(), "boot gate: fallback timer"), 1)
        << "only the witness's";
}

TEST(BootGate, ClosedGateNeverBootsEvenWhenTheTimerFires) {
    marks::testing::reset();
    boot::BootGate gate;
    std::atomic<int> runs{0};
    gate.arm([&] { ++runs; });
    gate.open_later(std::chrono::milliseconds(10));
    gate.close();
    boot::BootGate witness;
    std::atomic<bool> fired{false};
    witness.arm([&] { fired = true; });
    witness.open_later(std::chrono::milliseconds(250));
    ASSERT_TRUE(eventually([&] { return fired.load(); }));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(gate.open("boot gate: first page load"));
}

TEST(BootGate, ConcurrentOpensRunTheActionOnce) {
    for (int round = 0; round < 50; ++round) {
        marks::testing::reset();
        boot::BootGate gate;
        std::atomic<int> runs{0};
        gate.arm([&] { ++runs; });
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] { winners += gate.open("page") ? 1 : 0; });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(runs.load(), 1);
        ASSERT_EQ(winners.load(), 1);
        ASSERT_EQ(phases().size(), 1u);
    }
}

TEST(BootGatePlugin, FinishedLoadOpensTheManagedGateOnce) {
    marks::testing::reset();
    StateOnlyApp app;
    ASSERT_TRUE(app.add_plugin(boot::page_load_plugin()));
    EXPECT_EQ(app.plugins.back().name, "quarn-boot-gate");
    auto process = std::make_shared<CoreProcess>();
    int runs = 0;
    process->boot.arm([&] { ++runs; });
    app.manage(process);
    app.page_load(vexlo_shell::PageLoad::Started);
    app.page_load(vexlo_shell::PageLoad::Finished);
    app.page_load(vexlo_shell::PageLoad::Started); // a reload
    app.page_load(vexlo_shell::PageLoad::Finished);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"page load: started", "page load: finished (window shown)",
                                        "boot gate: first page load", "page load: started",
                                        "page load: finished (window shown)"}));
}

TEST(BootGatePlugin, LoadBeforeTheCoreIsManagedOnlyMarks) {
    marks::testing::reset();
    StateOnlyApp app;
    ASSERT_TRUE(app.add_plugin(boot::page_load_plugin()));
    app.page_load(vexlo_shell::PageLoad::Started);
    app.page_load(vexlo_shell::PageLoad::Finished);
    EXPECT_EQ(phases(), (std::vector<std::string>{"page load: started",
                                                  "page load: finished (window shown)"}));
    // The Core arrives later; its gate is still armed for the timer.
    auto process = std::make_shared<CoreProcess>();
    int runs = 0;
    process->boot.arm([&] { ++runs; });
    app.manage(process);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(process->boot.open("boot gate: fallback timer"));
    EXPECT_EQ(runs, 1);
}

TEST(CoreConfig, APluginThatCannotBeAddedIsReportedAndTheConfigIsComplete) {
    marks::testing::reset();
    StateOnlyApp app;
    app.refuse_plugins = true;
    // Before a Core has started, nothing takes the process's events: the report goes to the
    // console. A Core started earlier in this process installed its log for the process's life.
    quarn_log::ScopedSink before_a_core(nullptr);
    ::testing::internal::CaptureStderr();
    auto config = CoreProcess::config(app, "/tmp/some-profile", std::string(64, 'a'));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find(
            "quarn: boot gate plugin: plug-ins are closed; engines boot on the fallback timer\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(config.profile_dir, "/tmp/some-profile");
    EXPECT_EQ(config.session_token, std::string(64, 'a'));
    EXPECT_EQ(config.product_name, "Quarn");
    EXPECT_FALSE(config.app_version.empty());
    EXPECT_EQ(std::get<std::string>(config.node),
              "this build carries no Node runtime; Node-script sidecars are refused");
    EXPECT_EQ(config.vexlo_setup, nullptr) << "a launch that is not a release does not register";
    ASSERT_NE(app.state<std::filesystem::path>(), nullptr);
    EXPECT_EQ(*app.state<std::filesystem::path>(), "/tmp/some-profile");
    EXPECT_EQ(phases().front(), "setup: core config");
}

} // namespace

} // namespace boot_gate_test
