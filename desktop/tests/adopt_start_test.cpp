// The start-up decision: fresh, classic, running, interrupted and adopted profiles, repeated
// interruptions, and the gate outside which nothing is managed.
#include "adopt_profile.hpp"

#include "quarn_desktop_lib/adopt_commands.hpp"
#include "quarn_desktop_lib/adopt_ui.hpp"
#include "quarn_desktop_lib/menu.hpp"

#include "quarn_adopt/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace adopt_start_test {

namespace {

using namespace adopt_test;

std::string decided(const adopt_flow::Route& r) {
    if (std::holds_alternative<adopt_flow::Proceed>(r)) return "proceed";
    if (const auto* w = std::get_if<adopt_flow::Window>(&r))
        return "window" + (w->backup ? " " + w->backup->string() : std::string());
    return "refuse " + std::get<adopt_flow::Refuse>(r).text;
}

TEST(AdoptStartDecision, FreshClassicRunningInterruptedAndAdoptedProfiles) {
    const auto now = std::chrono::system_clock::now();
    adopt_probes::ShellProbes probes;
    {
        TempDir dir;
        const fs::path fresh = dir.path() / "Quarn";
        fs::create_directories(fresh);
        EXPECT_EQ(decided(adopt_flow::decide(fresh, false, probes, now, stderr)), "proceed");
        const auto marker = quarn_adopt::state::read_marker(fresh);
        ASSERT_TRUE(marker);
        EXPECT_FALSE(marker->backup);
        EXPECT_EQ(decided(adopt_flow::decide(fresh, true, probes, now, stderr)), "proceed");
    }
    Profile p;
    EXPECT_EQ(decided(adopt_flow::decide(p.profile, true, probes, now, stderr)), "window");
    p.lock(host() + "-" + std::to_string(::getpid()));
    EXPECT_EQ(decided(adopt_flow::decide(p.profile, true, probes, now, stderr)),
              "refuse Quarn (classic) is running (pid " + std::to_string(::getpid()) +
                  "). Close Quarn (classic) and try again.");
    p.lock(host() + "-" + std::to_string(dead_pid()));
    // A backup folder that never got its seal is cleaned up and reported, then the profile is
    // looked at again.
    const fs::path broken = p.root / "shell-adopt-20260101T000000";
    fs::create_directories(broken);
    const fs::path log = p.dir.path() / "err.txt";
    std::FILE* err = std::fopen(log.c_str(), "w");
    EXPECT_EQ(decided(adopt_flow::decide(p.profile, true, probes, now, err)), "window");
    std::fclose(err);
    EXPECT_EQ(quarn_desktop_test::slurp(log),
              "quarn: removed interrupted backup " + broken.string() + " (None)\n");
    EXPECT_FALSE(fs::exists(broken));
    const fs::path backup = p.adopt();
    EXPECT_EQ(decided(adopt_flow::decide(p.profile, true, probes, now, stderr)), "proceed");
    // A sealed backup without its marker is offered for acceptance.
    fs::remove(p.profile / "wevo-adopted.json");
    EXPECT_EQ(decided(adopt_flow::decide(p.profile, true, probes, now, stderr)),
              "window " + backup.string());
}

// Shell probes whose classic lock check leaves a fresh unsealed backup folder beside the profile
// each time detection asks: every detection then finds an interrupted backup.
struct Reinterrupting final : quarn_adopt::probes::Probes {
    adopt_probes::ShellProbes shell;
    fs::path root;
    int made = 0;
    LockState electron_lock(const fs::path& p) override {
        fs::create_directories(root / ("shell-adopt-2026010" + std::to_string(++made) + "T000000"));
        return shell.electron_lock(p);
    }
    LockState wevo_lock(const fs::path& p) override { return shell.wevo_lock(p); }
    std::expected<std::uint64_t, std::error_code> free_bytes(const fs::path& f) override {
        return shell.free_bytes(f);
    }
    std::expected<void, std::error_code> before_file(std::size_t i, const fs::path& f) override {
        return shell.before_file(i, f);
    }
};

TEST(AdoptStartDecision, ThreeInterruptedDetectionsInARowRefuseTheStart) {
    Profile p;
    Reinterrupting probes;
    probes.root = p.root;
    const fs::path log = p.dir.path() / "err.txt";
    std::FILE* err = std::fopen(log.c_str(), "w");
    EXPECT_EQ(
        decided(adopt_flow::decide(p.profile, true, probes, std::chrono::system_clock::now(), err)),
        "refuse The library could not be checked. Start Quarn again.");
    std::fclose(err);
    std::string want;
    for (int i = 1; i <= 3; ++i)
        want += "quarn: removed interrupted backup " +
                (p.root / ("shell-adopt-2026010" + std::to_string(i) + "T000000")).string() +
                " (None)\n";
    EXPECT_EQ(quarn_desktop_test::slurp(log), want);
}

// The gate: outside an adoption launch nothing is managed; a brand-new default profile gets its
// marker, the menu's backup entry, and goes on; a classic one asks for the window.
TEST(AdoptStartDecision, SetupAppliesOnlyInsideTheGate) {
    ASSERT_EQ(std::getenv("QUARN_ADOPT_ELECTRON_PROFILE"), nullptr);
    {
        quarn_desktop_test::StateOnlyApp app;
        Profile p;
        auto r = adopt_ui::setup(app, {p.profile, std::nullopt, "--profile-dir"}, true);
        EXPECT_EQ(r, true);
        EXPECT_FALSE(app.state<adopt_commands::Adopt>());
        EXPECT_FALSE(quarn_adopt::state::read_marker(p.profile));
    }
    {
        quarn_desktop_test::StateOnlyApp app;
        TempDir dir;
        const fs::path fresh = dir.path() / "Quarn";
        fs::create_directories(fresh);
        EXPECT_EQ(adopt_ui::setup(app, {fresh, std::nullopt, "default"}, false), true);
        ASSERT_TRUE(app.state<adopt_commands::Adopt>());
        EXPECT_TRUE(app.state<menu::LibraryBackupState>());
        EXPECT_TRUE(quarn_adopt::state::read_marker(fresh));
    }
    {
        quarn_desktop_test::StateOnlyApp app;
        Profile p;
        const fs::path web = p.dir.path() / "webview";
        auto r = adopt_ui::setup(app, {p.profile, web, "--adopt-electron-profile"}, true);
        // This application has no windows: the window's error is the set-up's.
        ASSERT_FALSE(r);
        const auto adopt = app.state<adopt_commands::Adopt>();
        ASSERT_TRUE(adopt);
        EXPECT_EQ(adopt->webview_dir, web);
        EXPECT_FALSE(adopt->backup_view());
        EXPECT_FALSE(app.state<menu::LibraryBackupState>());
    }
}

} // namespace

} // namespace adopt_start_test
