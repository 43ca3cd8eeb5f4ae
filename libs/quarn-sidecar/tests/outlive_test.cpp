// No sidecar outlives the process that started it: a host program runs a supervisor with the
// fake sidecar, then exits normally or is killed outright.
#include "quarn_sidecar_test/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace quarn_sidecar::testing;

struct HostRun {
    std::uint32_t sidecar = 0;
    int status = 0;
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

TEST(OutliveTest, NormalExitTakesTheSidecarAndItsGroupDown) {
    TempDir dir;
    FakePack pack(dir / "plugins", "vx.test.fake", "1.0.0");
    const auto run =
        run_host(dir / "plugins", "exit",
                 {"--ignore-sigterm", "--spawn-grandchild", (dir / "grandchild").string()});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    ASSERT_NE(run.sidecar, 0u);
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_text(dir / "grandchild")));
    EXPECT_TRUE(eventually([&] { return process_gone(run.sidecar); }));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(OutliveTest, KilledHostTakesTheSidecarDown) {
    TempDir dir;
    FakePack pack(dir / "plugins", "vx.test.fake", "1.0.0");
    const auto run =
        run_host(dir / "plugins", "kill",
                 {"--ignore-sigterm", "--spawn-grandchild", (dir / "grandchild").string()});
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
    ASSERT_NE(run.sidecar, 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(run.sidecar); }));
    // What the sidecar itself started is its own business once the Core is killed outright;
    // do not leave it behind this test.
    const auto grandchild = static_cast<pid_t>(std::stol(read_text(dir / "grandchild")));
    ::kill(grandchild, SIGKILL);
}

} // namespace
