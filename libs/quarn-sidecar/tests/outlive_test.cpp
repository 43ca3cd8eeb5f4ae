// Neither a sidecar nor anything it started outlives the process that started it: a host program
// runs a supervisor with the fake sidecar, then exits normally or is killed outright; and what a
// Core killed together with its helpers left behind is ended by the next start.
#include "quarn_sidecar_test/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace outlive_test {

namespace {

using namespace quarn_sidecar::testing;

struct HostRun {
    std::uint32_t sidecar = 0;
    int status = 0;
};

// Processes a sidecar started, by the files their ids were written to; whatever is still alive
// when the test ends is killed, so that a failing test leaves nothing behind.
class Strays {
public:
    explicit Strays(std::vector<fs::path> files) : files_(std::move(files)) {}
    ~Strays() {
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (const auto p = pid(i); p != 0 && !process_gone(p))
                ::kill(static_cast<pid_t>(p), SIGKILL);
    }
    Strays(const Strays&) = delete;
    Strays& operator=(const Strays&) = delete;

    // The id written to the i-th file; 0 while there is none.
    std::uint32_t pid(std::size_t i) const {
        const std::string text = read_text(files_.at(i));
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
        return static_cast<std::uint32_t>(std::stoul(text));
    }

private:
    std::vector<fs::path> files_;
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
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    HostRun run;
    ::waitpid(pid, &run.status, 0);
    if (said.starts_with("pid "))
        run.sidecar = static_cast<std::uint32_t>(std::stoul(said.substr(4)));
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
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    ASSERT_NE(killed.sidecar, 0u);
    const auto grandchild = strays.pid(0);
    const auto stray = strays.pid(1);
    ASSERT_NE(grandchild, 0u);
    ASSERT_NE(stray, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(killed.sidecar); }));

    // A process that is not ours, in no group of ours, is left alone by the next start.
    pid_t other = -1;
    {
        char sleep_text[] = "sleep";
        char forever[] = "1000";
        char* argv[] = {sleep_text, forever, nullptr};
        ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
    }

    // The next start with the same profile ends the leftovers before it launches anything.
    const auto next = run_host(dir / "plugins", "exit", {});
    ASSERT_TRUE(WIFEXITED(next.status));
    EXPECT_EQ(WEXITSTATUS(next.status), 0);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_TRUE(eventually([&] { return process_gone(stray); }));
    EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(other)));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

} // namespace

} // namespace outlive_test
