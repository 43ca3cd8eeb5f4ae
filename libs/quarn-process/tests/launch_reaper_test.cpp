// A program launched behind a reaper, with real child processes: the handle and its status,
// the program's own group, signals passed on, and every descendant ended with the program.
#include "launch_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

namespace launch_test {
namespace {

TEST(Reaper, TheHandleIsTheProgramsAndItsStatusIsMirrored) {
    auto a = launch(reaped("echo $$; exit 7"));
    ASSERT_TRUE(a);
    EXPECT_EQ(read_line(a->out.get()), std::to_string(a->process->pid()));
    auto status = a->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);

    auto b = launch(reaped("kill -SEGV $$"));
    ASSERT_TRUE(b);
    status = b->process->reap();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
}

TEST(Reaper, ProgramLeadsAGroupOfItsOwnApartFromTheCaller) {
    auto launched = launch(reaped("sleep 30"));
    ASSERT_TRUE(launched);
    const pid_t pid = launched->process->pid();
    EXPECT_TRUE(eventually([&] { return group_of(pid) == pid; }));
    EXPECT_NE(group_of(pid), ::getpgrp());
}

TEST(Reaper, SignalsArePassedOn) {
    auto launched = launch(reaped("trap 'exit 3' TERM; echo ready; while :; do sleep 0.01; done"));
    ASSERT_TRUE(launched);
    EXPECT_EQ(read_line(launched->out.get()), "ready");
    EXPECT_TRUE(launched->process->signal(SIGTERM));
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

// A descendant that ignores SIGTERM and has left the program's group and session.
constexpr const char* kStray = "setsid sh -c 'trap \"\" TERM; exec sleep 30' & echo $!";

TEST(Reaper, KillEndsTheProgramAndEveryDescendant) {
    auto launched = launch(reaped(std::string(kStray) + "; sleep 30 & echo $!; wait"));
    ASSERT_TRUE(launched);
    const pid_t stray = std::stoi(read_line(launched->out.get()));
    const pid_t grandchild = std::stoi(read_line(launched->out.get()));
    KillOnExit guard{{stray, grandchild}};
    EXPECT_TRUE(eventually([&] { return group_of(stray) == stray; })) << "it left the group";
    EXPECT_TRUE(launched->process->kill());
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(gone(launched->process->pid()));
    EXPECT_TRUE(gone(grandchild));
    EXPECT_TRUE(gone(stray)) << "the reaper ends before its exit is seen";
}

TEST(Reaper, WhatAReaperKilledOutrightLeavesIsEndedHereAndNothingElse) {
    // A child of this process that is not one of its launches, in its own group, as a library's
    // helper would be: it is not taken for an orphan.
    pid_t helper = -1;
    {
        char sh[] = "/bin/sh", c[] = "-c", script[] = "exec sleep 30";
        char* argv[] = {sh, c, script, nullptr};
        ASSERT_EQ(::posix_spawn(&helper, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    }
    KillOnExit helper_guard{{helper}};
    auto launched = launch(reaped(std::string(kStray) + "; echo ready; wait"));
    ASSERT_TRUE(launched);
    const pid_t stray = std::stoi(read_line(launched->out.get()));
    KillOnExit guard{{stray}};
    ASSERT_EQ(read_line(launched->out.get()), "ready");
    const pid_t program = launched->process->pid();
    const pid_t reaper = reaper_of(program, ::getpid());
    ASSERT_GT(reaper, 1);

    ASSERT_EQ(::kill(reaper, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return gone(program); }));
    EXPECT_TRUE(eventually([&] { return gone(stray); }))
        << "the detached child outlived its reaper (now child of " << parent_of(stray) << ")";
    EXPECT_FALSE(gone(helper));
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
}

TEST(Reaper, DescendantsGoWhenTheProgramEnds) {
    auto launched = launch(reaped(std::string(kStray) + "; exit 0"));
    ASSERT_TRUE(launched);
    const pid_t stray = std::stoi(read_line(launched->out.get()));
    KillOnExit guard{{stray}};
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_cleanly(*status));
    EXPECT_TRUE(gone(stray));
}

} // namespace
} // namespace launch_test
