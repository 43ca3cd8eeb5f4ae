// The classic lock and the shell's probes: the lock's link target, locks, free space and a
// shared progress counter.
#include "adopt_profile.hpp"

#include "quarn_desktop_lib/electron_lock.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace adopt_probes_test {

namespace {

using namespace adopt_test;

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

} // namespace

} // namespace adopt_probes_test
