// Neither a sidecar nor anything it started outlives the process that started it: a host program
// runs a supervisor with the fake sidecar, then exits normally or is killed outright; and what a
// Core killed together with its helpers left behind is ended by the next start.
#include "quarn_sidecar_test/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace outlive_test {

namespace {

using namespace quarn_sidecar::testing;

struct HostRun {
    std::uint32_t sidecar = 0;
    int status = 0;
    std::string said; // everything the host wrote to its standard output
};

// Processes a sidecar started, by the files their ids were written to, and the sidecars
// themselves: whatever is still alive when the test ends is killed, so that a failing test leaves
// nothing behind.
class Strays {
public:
    explicit Strays(std::vector<fs::path> files) : files_(std::move(files)) {}
    ~Strays() {
        for (std::size_t i = 0; i < files_.size(); ++i)
            known_.add(static_cast<pid_t>(pid(i)));
    }
    Strays(const Strays&) = delete;
    Strays& operator=(const Strays&) = delete;

    // The id written to the i-th file; 0 while there is none.
    std::uint32_t pid(std::size_t i) const {
        const std::string text = read_text(files_.at(i));
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
        return static_cast<std::uint32_t>(std::stoul(text));
    }

    void add(std::uint32_t pid) { known_.add(static_cast<pid_t>(pid)); }

private:
    std::vector<fs::path> files_;
    quarn_test::KillOnExit known_;
};

// Runs the host to its end and reads the sidecar's process id from its output.
HostRun run_host(const fs::path& root, const std::string& mode, std::vector<std::string> args) {
    std::vector<std::string> text{
        sidecar_host().string(), root.string(), "vx.test.fake", "1.0.0", "bin/fake", mode};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    HostRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    quarn_test::OwnChild host(spawned == 0 ? pid : -1);
    EXPECT_EQ(spawned, 0) << "posix_spawn: " << std::strerror(spawned);
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    run.status = host.wait().value_or(-1);
    if (run.said.starts_with("pid "))
        run.sidecar = static_cast<std::uint32_t>(std::stoul(run.said.substr(4)));
    return run;
}

TEST(OutliveTest, NormalExitTakesTheSidecarAndEverythingItStartedDown) {
    TempDir dir;
    FakePack pack(dir / "plugins", "vx.test.fake", "1.0.0");
    Strays strays{{dir / "grandchild", dir / "stray"}};
    const auto run =
        run_host(dir / "plugins", "exit",
                 {"--ignore-sigterm", "--spawn-grandchild", (dir / "grandchild").string(),
                  "--spawn-stray", (dir / "stray").string()});
    strays.add(run.sidecar);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ASSERT_NE(run.sidecar, 0u);
    const auto grandchild = strays.pid(0);
    const auto stray = strays.pid(1);
    ASSERT_NE(grandchild, 0u);
    ASSERT_NE(stray, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(run.sidecar); }));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_TRUE(eventually([&] { return process_gone(stray); }));
}

TEST(OutliveTest, KilledHostTakesTheSidecarAndEverythingItStartedDown) {
    TempDir dir;
    FakePack pack(dir / "plugins", "vx.test.fake", "1.0.0");
    Strays strays{{dir / "grandchild", dir / "stray"}};
    const auto run =
        run_host(dir / "plugins", "kill",
                 {"--ignore-sigterm", "--spawn-grandchild", (dir / "grandchild").string(),
                  "--spawn-stray", (dir / "stray").string()});
    strays.add(run.sidecar);
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
    ASSERT_NE(run.sidecar, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(run.sidecar); }));
    // The grandchild ignores SIGTERM and stays in the sidecar's group; the stray has left the
    // group and the session as well. Neither may survive the Core.
    const auto grandchild = strays.pid(0);
    const auto stray = strays.pid(1);
    ASSERT_NE(grandchild, 0u);
    ASSERT_NE(stray, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_TRUE(eventually([&] { return process_gone(stray); }));
}

TEST(OutliveTest, TheNextStartEndsWhatAKilledCoreLeftBehind) {
    TempDir dir;
    FakePack pack(dir / "plugins", "vx.test.fake", "1.0.0");
    Strays strays{{dir / "grandchild", dir / "stray"}};
    // Everything between the host and the sidecar dies with it, so nothing is left to clean up:
    // the sidecar's grandchild and its stray outlive them.
    const auto killed =
        run_host(dir / "plugins", "kill-all",
                 {"--ignore-sigterm", "--spawn-grandchild", (dir / "grandchild").string(),
                  "--spawn-stray", (dir / "stray").string()});
    strays.add(killed.sidecar);
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    ASSERT_NE(killed.sidecar, 0u);
    const auto grandchild = strays.pid(0);
    const auto stray = strays.pid(1);
    ASSERT_NE(grandchild, 0u);
    ASSERT_NE(stray, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(killed.sidecar); }));

    // A process that is not ours, in no group of ours, is left alone by the next start. It
    // writes nothing, and its guard ends it however the test ends.
    quarn_test::OwnChild other;
    {
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        for (int fd = 0; fd < 3; ++fd)
            ::posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
        char sleep_text[] = "sleep";
        char forever[] = "1000";
        char* argv[] = {sleep_text, forever, nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, "sleep", &quiet, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        other = quarn_test::OwnChild(pid);
    }

    // The next start with the same profile ends the leftovers before it launches anything.
    const auto next = run_host(dir / "plugins", "exit", {});
    strays.add(next.sidecar);
    ASSERT_TRUE(WIFEXITED(next.status)) << "wait status " << next.status;
    EXPECT_EQ(WEXITSTATUS(next.status), 0);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_TRUE(eventually([&] { return process_gone(stray); }));
    EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(other.pid())));
}

// The exit kills the sidecar while the run time still runs: the supervisor must not take that for
// a crash and relaunch it in the middle of the exit.
TEST(OutliveTest, TheSidecarsEndAtExitIsNoCrash) {
    TempDir dir;
    FakePack pack(dir / "plugins", "vx.test.fake", "1.0.0");
    quarn_test::KillOnExit sidecar;
    const auto run = run_host(dir / "plugins", "exit-watched", {});
    sidecar.add(static_cast<pid_t>(run.sidecar));
    ASSERT_TRUE(WIFEXITED(run.status)) << "wait status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ASSERT_NE(run.sidecar, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(run.sidecar); }));
    EXPECT_NE(run.said.find("\nunexpected 0\n"), std::string::npos) << run.said;
}

} // namespace

} // namespace outlive_test
