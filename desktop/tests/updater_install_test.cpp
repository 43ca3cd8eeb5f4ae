// The installer seam, the update gate in front of the gesture redeemer, the installer's
// arguments and the relaunch sweep, on real staged files; the sweep also over what a process
// killed with SIGKILL in the middle of staging left behind.
#include "updater_feed_stub.hpp"

#include "quarn_desktop_lib/updater.hpp"
#include "quarn_desktop_lib/updater_gate.hpp"
#include "quarn_desktop_lib/updater_install.hpp"
#include "quarn_desktop_lib/updater_relaunch.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace updater_test {

namespace {

namespace fs = std::filesystem;
namespace ui = quarn_desktop_lib::updater_install;
namespace gate = quarn_desktop_lib::updater_gate;
namespace relaunch = quarn_desktop_lib::updater_relaunch;
namespace gesture = vexlo_shell::gesture;
using Kind = ui::Refusal::Kind;

const std::string kBytes = "installer " + std::string(2048, 'q');

struct Launches {
    std::vector<std::pair<fs::path, std::vector<std::string>>> launched;
    int exits = 0;
    std::optional<std::string> refuse;
};

class RecordingInstaller final : public ui::UpdateInstaller {
public:
    explicit RecordingInstaller(std::shared_ptr<Launches> l) : l_(std::move(l)) {}
    std::expected<void, std::string> launch(const fs::path& p,
                                            const std::vector<std::string>& args) override {
        if (l_->refuse) return std::unexpected(*l_->refuse);
        l_->launched.emplace_back(p, args);
        return {};
    }
    void exit() override { ++l_->exits; }

private:
    std::shared_ptr<Launches> l_;
};

// A signed release staged in a real folder, as a check leaves it.
struct StagedRelease {
    quarn_test::TempDir dir;
    quarn_test::TestSigner signer;
    ui::StagedUpdate update;

    explicit StagedRelease(const std::string& version = "1.5.0") {
        const std::string name = installer_name(version);
        auto path = quarn_desktop_lib::updater::stage(dir.path() / "staging", name, kBytes);
        if (!path) throw std::runtime_error("stage: " + path.error().message());
        auto doc = rs::parse_release_signature(release_document(signer, version, name, kBytes));
        update = {version, *path, {*doc}};
    }
};

struct SeamUnderTest {
    std::shared_ptr<Launches> launches = std::make_shared<Launches>();
    std::shared_ptr<ui::Seam> seam;
    SeamUnderTest(std::optional<std::string> key, std::string running = "1.4.0") {
        seam = std::make_shared<ui::Seam>(std::move(key), std::move(running),
                                          std::make_unique<RecordingInstaller>(launches));
    }
};

TEST(UpdaterInstall, RefusalTextsAndEnvelopes) {
    struct Case {
        ui::Refusal refusal;
        const char* envelope;
    } cases[] = {
        {{Kind::Off, {}},
         R"({"ok":false,"error":"the Wevo updater is off in this build","code":"not_ported"})"},
        {{Kind::NothingStaged, {}},
         R"({"ok":false,"error":"no verified update is staged","code":"not_found"})"},
        {{Kind::NotNewer, "1.2.0"},
         R"({"ok":false,"error":"staged 1.2.0 is not newer than this build","code":"not_found"})"},
        {{Kind::NoLongerVerifies, "why"},
         R"({"ok":false,"error":"staged installer no longer verifies: why"})"},
        {{Kind::LaunchFailed, "self-update installs only on Windows"},
         R"({"ok":false,"error":"could not start the installer: self-update installs only on Windows"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_json::to_string(c.refusal.envelope()), c.envelope);
}

TEST(UpdaterInstall, VerifiesTheStagedBytesBeforeEveryLaunch) {
    StagedRelease release;
    SeamUnderTest s(release.signer.pem());
    EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{Kind::NothingStaged, {}}));

    s.seam->with_profile_dir("/home/u/My Profile/");
    s.seam->record(release.update);
    ASSERT_OK(s.seam->install());
    ASSERT_EQ(s.launches->launched.size(), 1u);
    EXPECT_EQ(s.launches->launched[0].first, release.update.path);
    EXPECT_EQ(s.launches->launched[0].second,
              (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--profile-dir",
                                        "\"/home/u/My Profile\""}));
    EXPECT_EQ(s.launches->exits, 0) << "the gate exits, not the seam";
    // Still recorded after a launch.
    ASSERT_OK(s.seam->install());

    // A launcher that cannot start keeps the update recorded.
    s.launches->refuse = "self-update installs only on Windows";
    EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{
                                     Kind::LaunchFailed, "self-update installs only on Windows"}));
    EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{
                                     Kind::LaunchFailed, "self-update installs only on Windows"}));

    // One byte changed on disk: refused, forgotten and removed.
    s.launches->refuse.reset();
    std::string altered = kBytes;
    altered[5] ^= 0x20;
    quarn_test::write_file(release.update.path, altered);
    EXPECT_EQ(s.seam->install(),
              std::unexpected(ui::Refusal{Kind::NoLongerVerifies,
                                          "installer bytes do not match the signed sha512"}));
    EXPECT_FALSE(fs::exists(release.update.path));
    EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{Kind::NothingStaged, {}}));
    EXPECT_EQ(s.launches->launched.size(), 2u);
}

TEST(UpdaterInstall, NotNewerUnreadableOrWithoutKey) {
    {
        StagedRelease release("1.5.0");
        SeamUnderTest s(release.signer.pem(), "1.5.0");
        s.seam->record(release.update);
        EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{Kind::NotNewer, "1.5.0"}));
        EXPECT_TRUE(fs::exists(release.update.path)) << "left for the sweep";
        EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{Kind::NothingStaged, {}}));
    }
    {
        StagedRelease release;
        SeamUnderTest s(release.signer.pem());
        fs::remove(release.update.path);
        s.seam->record(release.update);
        EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{Kind::NothingStaged, {}}));
    }
    {
        // A link in the installer's place is not read, even to the very bytes.
        StagedRelease release;
        SeamUnderTest s(release.signer.pem());
        const fs::path copy = release.dir.path() / "copy.exe";
        fs::copy_file(release.update.path, copy);
        fs::remove(release.update.path);
        fs::create_symlink(copy, release.update.path);
        s.seam->record(release.update);
        EXPECT_EQ(s.seam->install(), std::unexpected(ui::Refusal{Kind::NothingStaged, {}}));
        EXPECT_TRUE(s.launches->launched.empty());
    }
    {
        StagedRelease release;
        SeamUnderTest s(std::nullopt);
        s.seam->record(release.update);
        EXPECT_EQ(s.seam->install(),
                  std::unexpected(
                      ui::Refusal{Kind::NoLongerVerifies, "no Wevo release key is configured"}));
        EXPECT_TRUE(s.launches->launched.empty());
    }
}

// The Core's broker as the gate sees it: plans "update:install" as a quit-and-install.
class ScriptedRedeemer final : public gesture::GestureRedeemer {
public:
    std::optional<quarn_json::Value> refuse; // begin answers this instead of planning
    std::vector<std::string> begun;
    std::vector<gesture::Report> completed;

    std::expected<gesture::Planned, quarn_json::Value> begin(const std::string& channel,
                                                             const quarn_json::Array&) override {
        begun.push_back(channel);
        if (refuse) return std::unexpected(*refuse);
        auto ticket = gesture::GestureTicket::parse("AAAAAAAAAAAAAAAAAAAAAA");
        const auto kind =
            channel == "update:install" ? gesture::Kind::QuitInstall : gesture::Kind::Confirm;
        return gesture::Planned{*ticket, kind, quarn_json::Value(nullptr)};
    }
    quarn_json::Value complete(const gesture::GestureTicket&, const gesture::Report& r) override {
        completed.push_back(r);
        return *quarn_json::parse(R"({"ok":true,"data":null})");
    }
};

TEST(UpdaterGate, AnswersUpdateInstallItselfAndPassesEverythingElse) {
    StagedRelease release;
    auto inner = std::make_shared<ScriptedRedeemer>();
    std::shared_ptr<ui::Seam> current;
    gate::Gate g(inner, [&] { return current; });
    const quarn_json::Array none;

    // Not started: refused before the broker is asked.
    auto off = g.begin("update:install", none);
    ASSERT_FALSE(off);
    EXPECT_EQ(
        quarn_json::to_string(off.error()),
        R"({"ok":false,"error":"the Wevo updater is off in this build","code":"not_ported"})");
    EXPECT_TRUE(inner->begun.empty());

    // Another gesture goes through unchanged, plan and completion.
    auto other = g.begin("library:confirm-delete", none);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, gesture::Kind::Confirm);
    (void)g.complete(other->ticket, gesture::Report::cancelled());
    ASSERT_EQ(inner->completed.size(), 1u);
    EXPECT_EQ(inner->completed[0], gesture::Report::cancelled());

    SeamUnderTest s(release.signer.pem());
    current = s.seam;
    // The broker refuses: its answer unchanged, the seam untouched.
    inner->refuse = gesture::envelope_err("update:install: not allowed", "forbidden");
    auto refused = g.begin("update:install", none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), *inner->refuse);
    inner->refuse.reset();

    // Nothing staged: the ticket is completed as failed, the reply is the refusal's.
    auto nothing = g.begin("update:install", none);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(quarn_json::to_string(nothing.error()),
              R"({"ok":false,"error":"no verified update is staged","code":"not_found"})");
    ASSERT_EQ(inner->completed.size(), 2u);
    EXPECT_EQ(inner->completed[1], gesture::Report::failed("no verified update is staged"));
    EXPECT_EQ(s.launches->exits, 0);

    // This platform's launcher: refused, the program goes on.
    s.seam->record(release.update);
    s.launches->refuse = std::string(gate::kWindowsOnly);
    auto linux_install = g.begin("update:install", none);
    ASSERT_FALSE(linux_install);
    EXPECT_EQ(
        quarn_json::to_string(linux_install.error()),
        R"({"ok":false,"error":"could not start the installer: self-update installs only on Windows"})");
    EXPECT_EQ(s.launches->exits, 0);

    // A launcher that starts it: done, then the application exits; the broker's answer.
    s.launches->refuse.reset();
    auto installed = g.begin("update:install", none);
    ASSERT_FALSE(installed);
    EXPECT_EQ(quarn_json::to_string(installed.error()), R"({"ok":true,"data":null})");
    EXPECT_EQ(inner->completed.back(), gesture::Report::done());
    EXPECT_EQ(s.launches->exits, 1);
    EXPECT_EQ(s.launches->launched.size(), 1u);
}

TEST(UpdaterRelaunch, InstallerArguments) {
    struct Case {
        std::optional<std::string_view> dir;
        std::vector<std::string> tail; // after "/P", "/R", "/UPDATE"
    } cases[] = {
        {std::nullopt, {}},
        {"D:\\Data\\Profile\\", {"/ARGS", "--profile-dir", "D:\\Data\\Profile"}},
        {"E:", {"/ARGS", "--profile-dir", "E:\\."}},
        {"\\\\//", {"/ARGS", "--profile-dir", "\\."}},
        {"D:\\My Data", {"/ARGS", "--profile-dir", "\"D:\\My Data\""}},
        {"/home/u/p\xE3\x80\x80q", {"/ARGS", "--profile-dir", "\"/home/u/p\xE3\x80\x80q\""}},
        {"/home/u/profile//", {"/ARGS", "--profile-dir", "/home/u/profile"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected{"/P", "/R", "/UPDATE"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(relaunch::nsis_args(c.dir), expected) << (c.dir ? *c.dir : "none");
    }
}

TEST(UpdaterRelaunch, SweepsOnlyOwnNamesThatAreNoLongerNewer) {
    quarn_test::TempDir profile;
    const fs::path staging = profile.path() / "updates" / "staging";
    fs::create_directories(staging);
    struct Entry {
        const char* name;
        bool removed;
    } entries[] = {
        {"Quarn_1.2.0_x64-setup.exe", true},
        {"Quarn_1.1.9_x64-setup.exe", true},
        {"Quarn_1.2.0_x64-setup.exe.part", true},
        {"Quarn_1.2.0_x64-setup.exe.0b7c8a3e-5d3f-4c1e-9a2b-1c2d3e4f5a6b.tmp", true},
        {"Quarn_1.3.0_x64-setup.exe", false},
        {"Quarn_1.3.0_x64-setup.exe.0b7c8a3e-5d3f-4c1e-9a2b-1c2d3e4f5a6b.tmp", false},
        {"Quarn_latest_x64-setup.exe", false},
        {"quarn_1.0.0_x64-setup.exe", false},
        {"Quarn__x64-setup.exe", false},
        {"Quarn_1.0.0_x64-setup.exe.backup", false},
        {"Quarn_1.0.0_x64-setup.exe.notauuid.tmp", false},
        {"notes.txt", false},
    };
    for (const auto& e : entries)
        quarn_test::write_file(staging / e.name, "x");
    // A link with one of our names, to a file outside: neither it nor its target goes.
    quarn_test::write_file(profile.path() / "outside.exe", "keep");
    fs::create_symlink(profile.path() / "outside.exe", staging / "Quarn_1.0.0_x64-setup.exe");

    const auto swept = relaunch::sweep(profile.path(), "1.2.0");
    EXPECT_TRUE(swept.failed.empty());
    std::vector<fs::path> expected_removed;
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(staging / e.name), !e.removed) << e.name;
        if (e.removed) expected_removed.push_back(staging / e.name);
    }
    auto removed = swept.removed;
    std::sort(removed.begin(), removed.end());
    std::sort(expected_removed.begin(), expected_removed.end());
    EXPECT_EQ(removed, expected_removed);
    EXPECT_TRUE(fs::is_symlink(staging / "Quarn_1.0.0_x64-setup.exe"));
    EXPECT_EQ(quarn_test::read_file(profile.path() / "outside.exe"), "keep");
}

TEST(UpdaterRelaunch, LinkedFoldersAreNotSwept) {
    quarn_test::TempDir profile;
    quarn_test::TempDir elsewhere;
    quarn_test::write_file(elsewhere.path() / "Quarn_1.0.0_x64-setup.exe", "x");
    fs::create_directories(profile.path() / "updates");
    fs::create_directory_symlink(elsewhere.path(), profile.path() / "updates" / "staging");
    EXPECT_TRUE(relaunch::sweep(profile.path(), "1.2.0").removed.empty());
    EXPECT_TRUE(fs::exists(elsewhere.path() / "Quarn_1.0.0_x64-setup.exe"));

    quarn_test::TempDir linked_updates;
    fs::create_directories(elsewhere.path() / "staging");
    quarn_test::write_file(elsewhere.path() / "staging" / "Quarn_1.0.0_x64-setup.exe", "x");
    fs::create_directory_symlink(elsewhere.path(), linked_updates.path() / "updates");
    EXPECT_TRUE(relaunch::sweep(linked_updates.path(), "1.2.0").removed.empty());
    EXPECT_TRUE(fs::exists(elsewhere.path() / "staging" / "Quarn_1.0.0_x64-setup.exe"));
    // No folder at all: nothing to do.
    quarn_test::TempDir empty;
    const auto none = relaunch::sweep(empty.path(), "1.2.0");
    EXPECT_TRUE(none.removed.empty() && none.failed.empty());
}

// The child's staging stops for good once the temporary of its last file is written.
int g_ready_fd = -1;
int g_pass = 0;
void hold_at_staged(std::string_view point) {
    if (point != "atomic.staged" || g_pass-- > 0) return;
    const char byte = 1;
    (void)!::write(g_ready_fd, &byte, 1);
    for (;;)
        ::pause();
}

// Stages `versions` in a child process and kills it with SIGKILL while the last one is still a
// temporary.
void stage_and_kill(const fs::path& staging, const std::vector<std::string>& versions) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        g_ready_fd = fds[1];
        g_pass = static_cast<int>(versions.size()) - 1;
        quarn_storage::crash_point::set_handler(&hold_at_staged);
        for (const auto& v : versions)
            (void)quarn_desktop_lib::updater::stage(staging, installer_name(v), kBytes);
        ::_exit(3); // not reached: the last staging holds
    }
    ::close(fds[1]);
    char byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the child never reached its last temporary";
    ::close(fds[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(UpdaterRelaunch, SweepsWhatAKilledStagingLeft) {
    quarn_test::TempDir profile;
    const fs::path staging = profile.path() / "updates" / "staging";
    // One run staged 1.1.0 and 1.3.0 whole and died writing 1.2.0; another died writing 1.3.1.
    stage_and_kill(staging, {"1.1.0", "1.3.0", "1.2.0"});
    stage_and_kill(staging, {"1.3.1"});
    quarn_test::write_file(staging / "user-notes.txt", "mine");

    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(staging))
        before.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());
    ASSERT_EQ(before.size(), 5u);
    ASSERT_TRUE(before[0].starts_with("Quarn_1.1.0_x64-setup.exe"));
    ASSERT_TRUE(before[1].starts_with("Quarn_1.2.0_x64-setup.exe.") && before[1].ends_with(".tmp"))
        << before[1];
    ASSERT_TRUE(before[3].starts_with("Quarn_1.3.1_x64-setup.exe.") && before[3].ends_with(".tmp"))
        << before[3];

    const auto swept = relaunch::sweep(profile.path(), "1.2.0");
    EXPECT_TRUE(swept.failed.empty());
    EXPECT_EQ(swept.removed.size(), 2u);
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(staging))
        after.push_back(e.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after,
              (std::vector<std::string>{"Quarn_1.3.0_x64-setup.exe", before[3], "user-notes.txt"}));

    // Staging 1.3.1 again takes the place of what the killed run left of it.
    ASSERT_OK(quarn_desktop_lib::updater::stage(staging, installer_name("1.3.1"), kBytes));
    EXPECT_FALSE(fs::exists(staging / before[3]));
    EXPECT_EQ(quarn_test::read_file(staging / installer_name("1.3.1")), kBytes);
    // Once 1.3.1 runs, the newer ones go too.
    EXPECT_EQ(relaunch::sweep(profile.path(), "1.3.1").removed.size(), 2u);
    EXPECT_EQ(quarn_test::read_file(staging / "user-notes.txt"), "mine");
}

} // namespace

} // namespace updater_test
