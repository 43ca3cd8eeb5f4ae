#include "test_app.hpp"
#include "vexlo_shell/services.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sys/stat.h>

namespace services_test {

using namespace vexlo_shell::services;
using vexlo_test::TempDir;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FakeClock final : Clock {
    mutable std::chrono::steady_clock::time_point t{};
    std::chrono::steady_clock::time_point now() const override { return t; }
};

// Each run lasts the given time on the fake clock and ends as given.
struct ScriptedLauncher final : watchdog::Launcher {
    FakeClock* clock;
    std::deque<std::pair<std::chrono::seconds, bool>> runs; // duration, crashed
    std::optional<std::filesystem::path> reported;
    int started = 0;
    bool run() override {
        auto [d, crashed] = runs.front();
        runs.pop_front();
        ++started;
        clock->t += d;
        return crashed;
    }
    std::optional<std::filesystem::path> profile() override { return reported; }
};

} // namespace

TEST(ShellLog, LineBreaksBecomeSpacesAndRotation) {
    TempDir dir;
    log::ShellLog log(dir.path() / "logs" / "shell.log", 16);
    ASSERT_TRUE(log.append("a\r\nb"));
    EXPECT_EQ(slurp(log.path()), "a  b\n");
    ASSERT_TRUE(log.append("0123456789ab")); // now 5 + 13 = 18 bytes: over the bound
    ASSERT_TRUE(log.append("next"));
    EXPECT_EQ(slurp(dir.path() / "logs" / "shell.log.1"), "a  b\n0123456789ab\n");
    EXPECT_EQ(slurp(log.path()), "next\n");
}

TEST(ShellLog, RotatesAtExactlyTheBound) {
    TempDir dir;
    const auto p = dir.path() / "shell.log";
    std::ofstream(p) << std::string(log::kMaxBytes, 'x');
    ASSERT_TRUE(log::ShellLog(p).append("fresh"));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "shell.log.1"), log::kMaxBytes);
    EXPECT_EQ(slurp(p), "fresh\n");
}

TEST(ShellLog, PlantedLinkIsNotWrittenThrough) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "logs");
    std::ofstream(dir.path() / "elsewhere") << "untouched\n";
    const auto p = dir.path() / "logs" / "shell.log";
    std::filesystem::create_symlink(dir.path() / "elsewhere", p);
    const auto appended = log::ShellLog(p).append("line");
    EXPECT_FALSE(appended);
    EXPECT_EQ(slurp(dir.path() / "elsewhere"), "untouched\n");
    EXPECT_TRUE(std::filesystem::is_symlink(p));
}

TEST(ShellRuntime, SwitchesOffLookAtNothing) {
    TempDir dir;
    std::ofstream(dir.path() / "safe-mode") << "crashed twice in a row";
    auto off = runtime::Runtime::start({}, dir.path(), "Quarn", "0.1.0");
    EXPECT_FALSE(off.safe_mode());
    EXPECT_FALSE(off.shell_log());
    off.log("nothing");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
    EXPECT_EQ(off.support().product, "Quarn");

    auto on = runtime::Runtime::start({true, false, true}, dir.path(), "Quarn", "0.1.0");
    EXPECT_TRUE(on.safe_mode());
    EXPECT_EQ(slurp(dir.path() / "logs" / "shell.log"),
              "safe mode: no plugins, no sidecars, default skin\n");

    // A folder named "safe-mode" does not count.
    TempDir other;
    std::filesystem::create_directory(other.path() / "safe-mode");
    EXPECT_FALSE(runtime::Runtime::start({false, false, true}, other.path(), "Q", "1").safe_mode());
}

TEST(Watchdog, CrashLoopsAndCleanEnds) {
    using namespace std::chrono_literals;
    TempDir dir;
    struct Case {
        std::deque<std::pair<std::chrono::seconds, bool>> runs;
        bool reported;
        watchdog::Outcome outcome;
        int started;
    };
    const std::vector<Case> cases = {
        {{{600s, true}, {120s, true}}, true, watchdog::Outcome::SafeMode, 2},
        {{{1s, true}, {400s, true}, {3s, false}}, true, watchdog::Outcome::Clean, 3},
        {{{1s, false}}, true, watchdog::Outcome::Clean, 1},
        {{{1s, true}, {1s, true}}, false, watchdog::Outcome::FlagFailed, 2},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        ScriptedLauncher l;
        l.clock = &clock;
        l.runs = c.runs;
        if (c.reported) l.reported = dir.path() / "p";
        EXPECT_EQ(watchdog::Watchdog{}.supervise(l, clock), c.outcome);
        EXPECT_EQ(l.started, c.started);
    }
    EXPECT_EQ(slurp(dir.path() / "p" / "safe-mode"), "crashed twice in a row");
}

TEST(WatchdogReport, OnlyOurFileAndTheExpectedProfile) {
    TempDir dir;
    const auto report = dir.path() / "quarn-watchdog-1";
    ASSERT_TRUE(supervise::create_report(report));
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(supervise::read_report(report, dir.path() / "profile")) << "empty report";
    std::ofstream(report) << (dir.path() / "profile").string();
    EXPECT_EQ(supervise::read_report(report, dir.path() / "profile"), dir.path() / "profile");
    EXPECT_FALSE(supervise::read_report(report, dir.path() / "other"));
    EXPECT_FALSE(supervise::read_report(report, std::nullopt));

    // A planted link is neither followed when reading nor when creating.
    const auto planted = dir.path() / "quarn-watchdog-2";
    std::filesystem::create_symlink(report, planted);
    EXPECT_FALSE(supervise::read_report(planted, dir.path() / "profile"));
    EXPECT_FALSE(supervise::create_report(planted));

    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(supervise::report_path("quarn", 4242), dir.path() / "quarn-watchdog-4242");
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(supervise::report_path("quarn", 4242).filename(), "quarn-watchdog-4242");
    EXPECT_NE(supervise::report_path("quarn", 4242).parent_path(), "relative");
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(WatchdogProcess, ExitStatusesAndSignals) {
    TempDir dir;
    struct Case {
        std::string script;
        bool crashed;
        int code;
    };
    const std::vector<Case> cases = {
        {"exit 0", false, 0},
        {"exit 2", false, 2},
        {"exit 3", true, 3},
        {"kill -9 $$", true, 1},
        {"test -n \"$VEXLO_WATCHDOG_REPORT\" || exit 5", false, 0},
    };
    for (const auto& c : cases) {
        supervise::ProcessLauncher l("/bin/sh", {"-c", c.script}, dir.path() / "r", std::nullopt);
        EXPECT_EQ(l.run(), c.crashed) << c.script;
        EXPECT_EQ(l.last_code(), c.code) << c.script;
    }
    supervise::ProcessLauncher missing(dir.path() / "absent", {}, dir.path() / "r", std::nullopt);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(missing.run());
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("watchdog: could not start "));
    EXPECT_EQ(missing.last_code(), 1);
}

TEST(WatchdogSupervise, OffAnswersNotSupervised) {
    auto r = supervise::supervise_if_enabled({}, "quarn");
    EXPECT_FALSE(r.supervised);
    EXPECT_EQ(r.status, 0);
    setenv("VEXLO_WATCHDOG_REPORT", "", 1);
    r = supervise::supervise_if_enabled({false, true, false}, "quarn");
    EXPECT_FALSE(r.supervised) << "a supervised child runs the application itself";
    unsetenv("VEXLO_WATCHDOG_REPORT");
}

} // namespace services_test
