// The caller killed outright: a parent program that is killed takes its plain child, and
// everything behind a reaper, down with it; children marked for it die with a normal exit too.
#include "launch_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace launch_test {
namespace {

// Runs the parent program to its end; the id of the program it launched.
pid_t run_parent(const std::string& mode, const fs::path& pid_file,
                 std::vector<std::string> command, int* status_out) {
    std::vector<std::string> text{QUARN_PROCESS_TEST_PARENT, mode, pid_file.string()};
    text.insert(text.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t parent = -1;
    EXPECT_EQ(::posix_spawn(&parent, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ::waitpid(parent, status_out, 0);
    const std::string pid = read_text(pid_file);
    return pid.empty() ? -1 : static_cast<pid_t>(std::stoi(pid));
}

TEST(ParentDeath, ThePlainChildDiesWithItsParent) {
    TempDir dir;
    int status = 0;
    const pid_t child =
        run_parent("plain", dir / "pid", {"/bin/sh", "-c", "echo ready; exec sleep 30"}, &status);
    ASSERT_GT(child, 0);
    KillOnExit guard{{child}};
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(eventually([&] { return gone(child); }));
}

TEST(ParentDeath, BehindAReaperEveryDescendantDiesWithTheParent) {
    TempDir dir;
    const auto stray_file = dir / "stray";
    int status = 0;
    const std::string stray_text = "'" + stray_file.string() + "'";
    const std::string script = "setsid sh -c 'trap \"\" TERM; exec sleep 30' & echo $! > " +
                               stray_text + "; echo ready; sleep 30 & wait";
    const pid_t child = run_parent("reaper", dir / "pid", {"/bin/sh", "-c", script}, &status);
    ASSERT_GT(child, 0);
    ASSERT_FALSE(read_text(stray_file).empty()) << "written before the word of readiness";
    const pid_t stray = std::stoi(read_text(stray_file));
    KillOnExit guard{{child, stray}};
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(eventually([&] { return gone(child); }));
    EXPECT_TRUE(eventually([&] { return gone(stray); }));
}

TEST(ParentDeath, WhatAKilledReaperLeavesBehindDoesNotOutliveTheParent) {
    // A sidecar-like program that detaches a grandchild (fork, setsid, fork) which ignores
    // the polite signals, then waits.
    TempDir dir;
    const auto stray_file = dir / "stray";
    const std::string stray_text = "'" + stray_file.string() + "'";
    const std::string script = "setsid sh -c 'trap \"\" TERM HUP; sleep 30 & echo $! > " +
                               stray_text + ".part; mv " + stray_text + ".part " + stray_text +
                               "; wait' & "
                               "while [ ! -s " +
                               stray_text + " ]; do sleep 0.01; done; echo ready; sleep 30 & wait";

    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<std::string> text{
        QUARN_PROCESS_TEST_PARENT, "reaper-hold", (dir / "pid").string(), "/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (auto& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t parent = -1;
    ASSERT_EQ(::posix_spawn(&parent, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    KillOnExit parent_guard{{parent}};

    ASSERT_TRUE(eventually([&] { return !read_text(dir / "pid").empty(); }));
    ASSERT_TRUE(eventually([&] { return !read_text(stray_file).empty(); }));
    const pid_t program = std::stoi(read_text(dir / "pid"));
    const pid_t stray = std::stoi(read_text(stray_file));
    KillOnExit guard{{program, stray}};
    const pid_t reaper = reaper_of(program, parent);
    ASSERT_GT(reaper, 1);

    // The reaper is killed outright: the program goes with it (its parent-death signal), and
    // what it detached comes to the parent, which ends it at once, while it lives on itself.
    ASSERT_EQ(::kill(reaper, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return gone(program); }));
    EXPECT_TRUE(eventually([&] { return gone(stray); }))
        << "the grandchild outlived its reaper (now child of " << parent_of(stray) << ")";
    EXPECT_FALSE(gone(parent));

    // Then the parent is killed outright too, and nothing comes back.
    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(gone(stray));
}

TEST(ParentDeath, WhatTheProgramDetachedDiesWhenTheReaperAndTheParentAreKilledTogether) {
    // As above, but nothing of the parent's runs between the two deaths: both are stopped first,
    // then killed, so neither sees the other go.
    TempDir dir;
    const auto stray_file = dir / "stray";
    const std::string stray_text = "'" + stray_file.string() + "'";
    const std::string script = "setsid sh -c 'trap \"\" TERM HUP; sleep 30 & echo $! > " +
                               stray_text + ".part; mv " + stray_text + ".part " + stray_text +
                               "; wait' & "
                               "while [ ! -s " +
                               stray_text + " ]; do sleep 0.01; done; echo ready; sleep 30 & wait";
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<std::string> text{
        QUARN_PROCESS_TEST_PARENT, "reaper-hold", (dir / "pid").string(), "/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (auto& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t parent = -1;
    ASSERT_EQ(::posix_spawn(&parent, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    KillOnExit parent_guard{{parent}};

    ASSERT_TRUE(eventually([&] { return !read_text(dir / "pid").empty(); }));
    ASSERT_TRUE(eventually([&] { return !read_text(stray_file).empty(); }));
    const pid_t program = std::stoi(read_text(dir / "pid"));
    const pid_t stray = std::stoi(read_text(stray_file));
    KillOnExit guard{{program, stray}};
    const pid_t reaper = reaper_of(program, parent);
    ASSERT_GT(reaper, 1);

    ASSERT_EQ(::kill(parent, SIGSTOP), 0);
    ASSERT_EQ(::kill(reaper, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return stopped(parent) && stopped(reaper); }));
    ASSERT_EQ(::kill(reaper, SIGKILL), 0);
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ::close(input[1]);
    EXPECT_TRUE(eventually([&] { return gone(program); }));
    EXPECT_TRUE(eventually([&] { return gone(stray); }))
        << "the grandchild outlived its reaper and the parent (now child of " << parent_of(stray)
        << ")";
}

TEST(ParentDeath, ChildrenMarkedForItDieWithANormalExit) {
    TempDir dir;
    int status = 0;
    const pid_t child = run_parent("at-exit", dir / "pid",
                                   {"/bin/sh", "-c", "echo ready; sleep 30 & wait"}, &status);
    ASSERT_GT(child, 0);
    KillOnExit guard{{child}};
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(eventually([&] { return gone(child); }));
}

} // namespace
} // namespace launch_test
