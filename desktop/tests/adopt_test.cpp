// The shell's side of adoption without a window system: the classic lock, the shell probes, the
// backup actions and their wording, the set-aside folders, the start-up decision, the job and
// its status, the view records, the command guards, the guarded restore and the page's scheme.
// Profiles are written by the tests from the names the inventory knows.
#include "support.hpp"

#include "../../libs/quarn-adopt/tests/classic_profile.hpp"

#include "quarn_desktop_lib/adopt_backup.hpp"
#include "quarn_desktop_lib/adopt_commands.hpp"
#include "quarn_desktop_lib/adopt_confirm.hpp"
#include "quarn_desktop_lib/adopt_flow.hpp"
#include "quarn_desktop_lib/adopt_pre_restore.hpp"
#include "quarn_desktop_lib/adopt_probes.hpp"
#include "quarn_desktop_lib/adopt_ui.hpp"
#include "quarn_desktop_lib/electron_lock.hpp"
#include "quarn_desktop_lib/menu.hpp"

#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/gone.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace adopt_test {

namespace fs = std::filesystem;
using namespace quarn_desktop_lib;
using quarn_adopt::probes::Free;
using quarn_adopt::probes::Held;
using quarn_adopt::probes::LockState;
using quarn_adopt::probes::Stale;
using quarn_desktop_test::TempDir;
using quarn_json::Value;

std::string host() {
    std::string h = quarn_desktop_test::slurp("/proc/sys/kernel/hostname");
    while (!h.empty() && (h.back() == '\n' || h.back() == ' '))
        h.pop_back();
    return h;
}

std::uint32_t dead_pid() {
    for (std::uint32_t pid = 4000000; pid > 1000; pid -= 7919)
        if (!quarn_process::alive(static_cast<pid_t>(pid))) return pid;
    return 4194303;
}

std::string json(const Value& v) {
    return quarn_json::to_text(v);
}

// "<root>/Quarn", written as the classic edition leaves it, its lock from an ended process.
struct Profile {
    TempDir dir;
    fs::path root = dir.path() / "profiles";
    fs::path profile = root / "Quarn";
    int adoptions = 0;
    Profile() {
        quarn_adopt_test::write_classic_profile(profile);
        lock(host() + "-" + std::to_string(dead_pid()));
    }
    void lock(const std::string& target) const {
        fs::remove(profile / "SingletonLock");
        fs::create_symlink(target, profile / "SingletonLock");
    }
    std::vector<fs::path> beside_profile(std::string_view prefix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        return out;
    }
    // A finished adoption: the sealed backup and the marker. Each a minute after the one before,
    // so that their folders' stamps differ.
    fs::path adopt() {
        adopt_probes::ShellProbes probes;
        const auto when = std::chrono::system_clock::now() + std::chrono::minutes(adoptions++);
        auto done = quarn_adopt::adopt::adopt(profile, {"0.1.0-test", 1073741824ull, when}, probes);
        EXPECT_TRUE(done) << (done ? "" : done.error().display());
        return done ? done->backup : fs::path();
    }
};

TEST(AdoptClassicLock, TheLinkTargetDecidesFreeStaleOrHeld) {
    TempDir dir;
    const std::string me = host();
    const std::string own = std::to_string(::getpid());
    const std::string dead = std::to_string(dead_pid());
    struct Case {
        std::string target; // empty: no link
        LockState want;
    };
    const std::vector<Case> cases{
        {"", Free{}},
        {me + "-" + own, Held{"pid " + own}},
        {me + "-+" + own, Held{"pid " + own}},
        {me + "-" + dead, Stale{"pid " + dead + " is not running"}},
        {"elsewhere-7", Held{"host elsewhere pid 7"}},
        {"a-b-" + own, Held{"host a-b pid " + own}},
        {"nohyphen", Stale{"unreadable lock target \"nohyphen\""}},
        {me + "-", Stale{"unreadable lock target \"" + me + "-\""}},
        {me + "-+", Stale{"unreadable lock target \"" + me + "-+\""}},
        {me + "-12a", Stale{"unreadable lock target \"" + me + "-12a\""}},
        {me + "--5", Held{"host " + me + "- pid 5"}},
        {me + "-4294967296", Stale{"unreadable lock target \"" + me + "-4294967296\""}},
        {"q\"\\\n-x", Stale{"unreadable lock target \"q\\\"\\\\\\n-x\""}},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / std::to_string(&c - cases.data());
        fs::create_directories(folder);
        if (!c.target.empty()) fs::create_symlink(c.target, folder / "SingletonLock");
        EXPECT_EQ(electron_lock::check(folder), c.want) << c.target;
    }
    // A file or a folder in the link's place is unreadable as a lock, never held.
    const fs::path file = dir.path() / "file";
    quarn_test::write_file(file / "SingletonLock", "x");
    EXPECT_EQ(electron_lock::check(file),
              LockState(Stale{"SingletonLock is not a symlink (Invalid argument)"}));
    fs::create_directories(dir.path() / "folder" / "SingletonLock");
    EXPECT_TRUE(std::holds_alternative<Stale>(electron_lock::check(dir.path() / "folder")));
    EXPECT_TRUE(quarn_process::alive(::getpid()));
    EXPECT_FALSE(quarn_process::alive(static_cast<pid_t>(dead_pid())));
}

TEST(AdoptShellProbes, ALockHeldByAnEndedProcessNotYetReapedIsStale) {
    // A holder that has exited keeps its /proc folder until its parent waits for it; the lock
    // is still stale.
    TempDir dir;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const std::string number = std::to_string(child);
    fs::create_symlink(host() + "-" + number, dir.path() / "SingletonLock");
    EXPECT_EQ(electron_lock::check(dir.path()),
              LockState(Stale{"pid " + number + " is not running"}));
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(electron_lock::check(dir.path()),
              LockState(Stale{"pid " + number + " is not running"}));
}

TEST(AdoptShellProbes, LocksFreeSpaceAndASharedProgressCounter) {
    TempDir dir;
    adopt_probes::ShellProbes probes;
    EXPECT_EQ(probes.wevo_lock(dir.path()), LockState(Free{}));
    fs::create_symlink("elsewhere-9", dir.path() / "SingletonLock");
    EXPECT_EQ(probes.electron_lock(dir.path()), LockState(Held{"host elsewhere pid 9"}));
    auto free = probes.free_bytes(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    const fs::path missing = dir.path() / "missing" / "folder";
    auto none = probes.free_bytes(missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "cannot measure free space in " + missing.string());
    EXPECT_EQ(probes.progress(), 0u);
    adopt_probes::ShellProbes copy = probes;
    ASSERT_TRUE(copy.before_file(41, dir.path()));
    EXPECT_EQ(probes.progress(), 41u);
    EXPECT_EQ(adopt_probes::ShellProbes().progress(), 0u);
}

TEST(AdoptBackupActions, DeleteAndRestoreAnswerFromTheMarkersBackup) {
    Profile p;
    const std::string none = R"({"ok":false,"message":"There is no backup to use."})";
    EXPECT_EQ(json(adopt_backup::delete_backup(p.profile)), none);
    EXPECT_EQ(json(adopt_backup::restore(p.profile)), none);
    EXPECT_EQ(adopt_backup::backup_of(p.profile).error(), "There is no backup to use.");

    const fs::path backup = p.adopt();
    EXPECT_EQ(adopt_backup::backup_of(p.profile), backup);
    // Restore refuses while the classic edition runs on the profile, and changes nothing.
    p.lock(host() + "-" + std::to_string(::getpid()));
    EXPECT_EQ(json(adopt_backup::restore(p.profile)),
              json(adopt_backup::answer(
                  std::unexpected(quarn_adopt::AdoptError(quarn_adopt::AdoptError::ClassicRunning{
                                                              "pid " + std::to_string(::getpid())})
                                      .display()))));
    EXPECT_TRUE(quarn_adopt::state::read_marker(p.profile));
    p.lock(host() + "-" + std::to_string(dead_pid()));

    quarn_test::write_file(p.profile / "generation-queue.json", R"({"changed":true})");
    const Value restored = adopt_backup::restore(p.profile);
    ASSERT_EQ(restored.at("ok"), Value(true)) << json(restored);
    const auto asides = adopt_pre_restore::find(p.profile);
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(restored.at("message"), Value("Backup restored. The files it replaced are kept in " +
                                            asides[0].string() + ". Quarn restarts now."));
    EXPECT_FALSE(quarn_adopt::state::read_marker(p.profile));
    EXPECT_EQ(quarn_desktop_test::slurp(p.profile / "generation-queue.json"),
              R"({"version":1,"items":[]})");

    // Adopted again; a file of the user's in the backup folder keeps the folder, renamed.
    const fs::path second = p.adopt();
    quarn_test::write_file(second / "mine.txt", "mine");
    const Value kept = adopt_backup::delete_backup(p.profile);
    ASSERT_EQ(kept.at("ok"), Value(true)) << json(kept);
    const std::string message(kept.at("message").as_string());
    EXPECT_TRUE(message.starts_with("Backup deleted. Files that were not part of it were kept in "))
        << message;
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(json(adopt_backup::delete_backup(p.profile)), none);

    const fs::path third = p.adopt();
    EXPECT_EQ(json(adopt_backup::delete_backup(p.profile)),
              R"({"ok":true,"message":"Backup deleted."})");
    EXPECT_FALSE(fs::exists(third));
}

TEST(AdoptBackupActions, AnOverlapErrorTellsTheUserToReopen) {
    const quarn_adopt::AdoptError overlap(
        quarn_adopt::AdoptError::OverrideOverlap{"QUARN_TRACKS_DIR", "/x"});
    const std::string text = adopt_backup::say(overlap);
    EXPECT_TRUE(text.ends_with("Unset it or point it elsewhere. Then quit and reopen Quarn."))
        << text;
    const quarn_adopt::AdoptError other(quarn_adopt::AdoptError::ProfileInUse{"pid 1"});
    EXPECT_EQ(adopt_backup::say(other), other.display());
    EXPECT_EQ(json(adopt_backup::answer(std::string("t"))), R"({"ok":true,"message":"t"})");
}

TEST(AdoptPreRestore, FindsOnlyTheSetAsideFoldersByNameKindAndList) {
    TempDir dir;
    const fs::path root = dir.path() / "profiles";
    const fs::path profile = root / "Quarn";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(profile);
    fs::create_directories(elsewhere / "tracks");
    auto aside = [](const fs::path& folder, bool list = true) {
        fs::create_directories(folder);
        if (list)
            quarn_test::write_file(folder / "restore-list.json", R"({"version":1,"files":[]})");
        return folder;
    };
    const fs::path older = aside(root / "shell-pre-restore-20250101T000000");
    const fs::path newer = aside(root / "quarn-pre-restore-20260101T000000");
    const fs::path tracks = aside(elsewhere / "quarn-pre-restore-20250601T000000-tracks");
    aside(root / "quarn-pre-restore-20260101T000000-music");
    aside(root / "shell-pre-restore-2026010T000000");
    aside(root / "shell-pre-restore-20260101T000000x");
    aside(root / "shell-pre-restore-20270101T000000", false);
    aside(dir.path() / "target-folder");
    fs::create_symlink(dir.path() / "target-folder", root / "shell-pre-restore-20280101T000000");
    ::setenv("QUARN_TRACKS_DIR", (elsewhere / "tracks").c_str(), 1);
    const auto found = adopt_pre_restore::find(profile);
    ::unsetenv("QUARN_TRACKS_DIR");
    EXPECT_EQ(found, (std::vector<fs::path>{newer, tracks, older}));
    EXPECT_EQ(adopt_pre_restore::find(profile), (std::vector<fs::path>{newer, older}));
}

TEST(AdoptPreRestore, DeletionCountsKeptFoldersAndNamesEveryError) {
    TempDir dir;
    const fs::path root = dir.path() / "profiles";
    const fs::path profile = root / "Quarn";
    fs::create_directories(profile);
    EXPECT_EQ(adopt_backup::delete_pre_restore(profile),
              std::unexpected(std::string("There are no set-aside files to delete.")));

    const fs::path a = root / "shell-pre-restore-20260101T000000";
    const fs::path b = root / "quarn-pre-restore-20250101T000000";
    quarn_test::write_file(a / "restore-list.json", R"({"version":1,"files":["x.json"]})");
    quarn_test::write_file(a / "x.json", "x");
    quarn_test::write_file(b / "restore-list.json", R"({"version":1,"files":[]})");
    quarn_test::write_file(b / "other.txt", "the user's");
    EXPECT_EQ(adopt_backup::delete_pre_restore(profile),
              "Deleted the set-aside files in 2 of 2 folders. These folders stay because they "
              "also hold other files: " +
                  b.string() + ".");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b / "other.txt"));

    const fs::path c = root / "shell-pre-restore-20240101T000000";
    quarn_test::write_file(c / "restore-list.json", "{not json");
    auto damaged = quarn_adopt::restore::delete_pre_restore(c);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(adopt_backup::delete_pre_restore(profile),
              std::unexpected("Deleted the set-aside files in 0 of 1 folders. Not deleted: " +
                              damaged.error().display()));
}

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

std::shared_ptr<adopt_flow::Job> job_for(const fs::path& profile) {
    auto job = std::make_shared<adopt_flow::Job>();
    job->profile = profile.string();
    job->version = "0.1.0-test";
    return job;
}

// Every entry below a folder: its kind and, for a file, its bytes; for a link, its target.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const auto rel = fs::relative(e.path(), folder).string();
        if (e.is_symlink())
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = "file " + quarn_desktop_test::slurp(e.path());
        else
            out[rel] = "folder";
    }
    return out;
}

TEST(AdoptJob, StatusPhasesAndOneJobAtATime) {
    Profile p;
    // A link where the inventory takes a file: the job fails without touching the profile.
    fs::rename(p.profile / "install-id", p.profile / "install-id.real");
    fs::create_symlink("install-id.real", p.profile / "install-id");
    const auto before = tree(p.profile);
    auto job = job_for(p.profile);
    EXPECT_EQ(json(job->status()),
              R"({"phase":"idle","done":0,"total":0,"step":"Checking the library","error":null})");
    // A counter ahead of the total never shows more than the total.
    ASSERT_TRUE(job->probes.before_file(7, p.profile));
    EXPECT_EQ(job->status().at("done"), Value(0));
    int successes = 0;
    ASSERT_TRUE(adopt_flow::Job::begin(job, [&] { ++successes; }));
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return job->phase().kind == adopt_flow::Phase::Kind::Failed; }));
    const Value failed = job->status();
    EXPECT_EQ(failed.at("phase"), Value("failed"));
    EXPECT_NE(std::string(failed.at("error").as_string()).find("install-id"), std::string::npos)
        << json(failed);
    EXPECT_FALSE(quarn_adopt::state::read_marker(p.profile));
    EXPECT_EQ(tree(p.profile), before);
    EXPECT_TRUE(p.beside_profile("shell-adopt-").empty());

    // Fixed, then tried again: a new job runs; the earlier failure is gone.
    fs::remove(p.profile / "install-id");
    fs::rename(p.profile / "install-id.real", p.profile / "install-id");
    ASSERT_TRUE(adopt_flow::Job::begin(job, [&] { ++successes; }));
    ASSERT_TRUE(quarn_test::eventually([&] { return successes == 1; }));
    const Value done = job->status();
    EXPECT_EQ(done.at("phase"), Value("done"));
    EXPECT_EQ(done.at("error"), Value(nullptr));
    const auto total = done.at("total").to_number<std::uint64_t>();
    EXPECT_GT(total, 10u);
    // A finished job has done every file, though the counter holds the last one's index.
    EXPECT_EQ(job->probes.progress(), total - 1);
    EXPECT_EQ(done.at("done").to_number<std::uint64_t>(), total);
    EXPECT_EQ(done.at("step"), Value("Backing up and checking: file " + std::to_string(total) +
                                     " of " + std::to_string(total)));
    EXPECT_TRUE(quarn_adopt::state::read_marker(p.profile));
    // Done is final: a later press starts nothing.
    ASSERT_TRUE(adopt_flow::Job::begin(job, [&] { ++successes; }));
    EXPECT_EQ(job->phase().kind, adopt_flow::Phase::Kind::Done);
    EXPECT_EQ(successes, 1);
}

TEST(AdoptViewRecord, AdoptAndBackupViewsInTheirKeyOrder) {
    Profile p;
    adopt_commands::Adopt adopt;
    adopt.job = job_for(p.profile);
    const Value view = adopt_commands::view(adopt, false);
    const auto& o = view.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"view", "backupBytes", "backupDir", "targets",
                                              "problem", "createdAt", "preRestore"}));
    ASSERT_EQ(o.at("targets").as_array().size(), 1u);
    const auto& t = o.at("targets").at(0).as_object();
    EXPECT_EQ(t.at("dir"), Value(p.root.string()));
    EXPECT_EQ(o.at("backupDir"), Value(p.root.string()));
    EXPECT_EQ(t.at("bytes"), o.at("backupBytes"));
    EXPECT_TRUE(t.at("free").is_number());
    EXPECT_EQ(o.at("problem"), Value(nullptr));

    EXPECT_EQ(
        json(adopt_commands::view(adopt, true)),
        R"({"view":"backup","backupBytes":null,"backupDir":null,"createdAt":null,"preRestore":null})");
    const fs::path backup = p.adopt();
    const Value after = adopt_commands::view(adopt, true);
    EXPECT_EQ(after.at("backupDir"), Value(backup.string()));
    EXPECT_TRUE(after.at("backupBytes").is_number());
    EXPECT_EQ(after.at("createdAt"), Value(quarn_adopt::state::read_marker(p.profile)->adopted_at));

    // An override folder inside the profile: the backup cannot start, and the view says why.
    ::setenv("QUARN_TRACKS_DIR", (p.profile / "music").c_str(), 1);
    const Value overlap = adopt_commands::view(adopt, false);
    ::unsetenv("QUARN_TRACKS_DIR");
    EXPECT_TRUE(std::string(overlap.at("problem").as_string())
                    .ends_with("Unset it or point it elsewhere. Then quit and reopen Quarn."))
        << json(overlap);
    EXPECT_EQ(overlap.at("targets"), Value(quarn_json::Array{}));
    EXPECT_EQ(overlap.at("backupBytes"), Value(nullptr));
    EXPECT_EQ(overlap.at("backupDir"), Value(nullptr));

    // A sealed backup left without its marker: its folders, without sizes.
    adopt.job->backup = backup;
    const Value sealed = adopt_commands::view(adopt, false);
    EXPECT_EQ(json(sealed.at("targets")),
              R"([{"dir":")" + backup.string() + R"(","bytes":null,"free":null}])");
}

TEST(AdoptCommands, GuardsAndTheMainWindowsBackupCommands) {
    quarn_desktop_test::StateOnlyApp app;
    struct Answer {
        bool ok = false;
        Value value;
    };
    auto call = [&](const std::string& command, const std::string& window) {
        auto answer = std::make_shared<Answer>();
        vexlo_shell::Invocation inv{command, quarn_json::Object{}, window, "",
                                    vexlo_shell::Reply([answer](bool ok, Value v) {
                                        answer->ok = ok;
                                        answer->value = std::move(v);
                                    })};
        EXPECT_TRUE(adopt_commands::handle(app, inv)) << command;
        return json(answer->ok ? Value("resolved") : answer->value) +
               (answer->ok ? " " + json(answer->value) : "");
    };
    EXPECT_EQ(call("adopt_view", "main"), R"("not the adopt window")");
    EXPECT_EQ(call("adopt_status", "adopt"), R"("adoption does not apply to this launch")");
    EXPECT_EQ(call("library_backup_available", "main"), R"("resolved" false)");
    EXPECT_EQ(call("library_backup_open", "main"), R"("library backup is not available here")");
    Profile p;
    auto adopt = std::make_shared<adopt_commands::Adopt>();
    adopt->job = job_for(p.profile);
    app.manage(adopt);
    EXPECT_EQ(call("library_backup_available", "main"), R"("resolved" true)");
    EXPECT_EQ(call("library_backup_available", "adopt"), R"("resolved" false)");
    EXPECT_EQ(call("library_backup_open", "adopt"), R"("library backup is not available here")");
    EXPECT_EQ(
        call("adopt_status", "adopt"),
        R"("resolved" {"phase":"idle","done":0,"total":0,"step":"Checking the library","error":null})");
    vexlo_shell::Invocation other{"core_info", quarn_json::Object{}, "main", "",
                                  vexlo_shell::Reply([](bool, Value) {})};
    EXPECT_FALSE(adopt_commands::handle(app, other));
}

struct Answering final : adopt_confirm::Confirm {
    bool yes = false;
    std::vector<std::string> asked;
    bool ask(const std::string& message) override {
        asked.push_back(message);
        return yes;
    }
};

TEST(AdoptConfirm, TheGuardedRestoreRunsOnlyAfterACompleteStop) {
    using adopt_confirm::CoreStop;
    struct Run {
        bool yes;
        CoreStop stop;
        bool adopted;
        std::string message_start; // of the reply
        bool ok;
        bool restarted;
        bool restored; // the marker is gone
    };
    const std::string none = "There is no backup to use.";
    const std::vector<Run> runs{
        {false, CoreStop::Complete, true, "Cancelled. Nothing was changed.", false, false, false},
        {true, CoreStop::NoCore, false, none, false, false, false},
        {true, CoreStop::Complete, false, none + " Quarn restarts now.", false, true, false},
        {true, CoreStop::Incomplete, true, std::string(adopt_confirm::kStopUnfinished), false, true,
         false},
        {true, CoreStop::Complete, true, "Backup restored. The files it replaced are kept in ",
         true, true, true},
        {true, CoreStop::NoCore, true, "Backup restored.", true, true, true},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.message_start);
        Profile p;
        if (run.adopted) p.adopt();
        Answering confirm;
        confirm.yes = run.yes;
        int stops = 0;
        int restarts = 0;
        adopt_confirm::Program program{[&] {
                                           ++stops;
                                           return run.stop;
                                       },
                                       [&] { ++restarts; }};
        const Value reply = adopt_confirm::guarded(confirm, program, p.profile);
        EXPECT_EQ(confirm.asked,
                  std::vector<std::string>{std::string(adopt_confirm::kRestoreQuestion)});
        EXPECT_EQ(stops, run.yes ? 1 : 0);
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with(run.message_start))
            << json(reply);
        EXPECT_EQ(reply.at("ok"), Value(run.ok));
        EXPECT_EQ(restarts, run.restarted ? 1 : 0);
        if (run.adopted) {
            EXPECT_EQ(!quarn_adopt::state::read_marker(p.profile), run.restored);
        }
    }
    EXPECT_EQ(json(adopt_confirm::cancelled()),
              R"({"ok":false,"cancelled":true,"message":"Cancelled. Nothing was changed."})");
}

TEST(AdoptPage, TheSchemeServesThreeFilesWithItsSecurityHeaders) {
    struct Case {
        std::string method;
        std::string path;
        unsigned status;
        std::string type; // of a 200
        std::string file;
    };
    const std::vector<Case> cases{
        {"GET", "/", 200, "text/html; charset=utf-8", "index.html"},
        {"GET", "", 200, "text/html; charset=utf-8", "index.html"},
        {"GET", "//index.html", 200, "text/html; charset=utf-8", "index.html"},
        {"GET", "/adopt.js?v=2", 200, "text/javascript; charset=utf-8", "adopt.js"},
        {"GET", "/adopt.css", 200, "text/css; charset=utf-8", "adopt.css"},
        {"GET", "/ADOPT.JS", 404, "", ""},
        {"GET", "/other.html", 404, "", ""},
        {"POST", "/index.html", 404, "", ""},
        {"HEAD", "/index.html", 404, "", ""},
    };
    const std::string csp = "default-src 'none'; script-src 'self'; style-src 'self'; img-src "
                            "'self' data:; connect-src ipc: http://ipc.localhost; base-uri "
                            "'none'; form-action 'none'; frame-ancestors 'none'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        vexlo_shell::SchemeRequest req;
        req.method = c.method;
        req.path = c.path;
        req.uri = "quarn-adopt://localhost" + c.path;
        const auto r = adopt_ui::answer(req);
        EXPECT_EQ(r.status, c.status);
        auto header = [&](const std::string& name) {
            for (const auto& [k, v] : r.headers)
                if (k == name) return v;
            return std::string("(none)");
        };
        EXPECT_EQ(header("Content-Security-Policy"), csp);
        EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header("Cache-Control"), "no-store");
        if (c.status == 200) {
            EXPECT_EQ(header("Content-Type"), c.type);
            EXPECT_EQ(r.body, quarn_desktop_test::slurp(fs::path(QUARN_ADOPT_PAGE) / c.file));
        } else {
            EXPECT_TRUE(r.body.empty());
        }
    }
}

} // namespace adopt_test
