// The launcher with real child processes (/bin/sh scripts): streams, descriptors, process groups,
// the environment and working folder, failures by stage, kills and signals, bounded runs, and the
// path lookup.
#include "launch_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>

namespace launch_test {
namespace {

TEST(Launch, StreamsAsAsked) {
    Spec spec = shell("read x; echo \"out:$x\"; echo err >&2");
    spec.in = Stdio::pipe();
    spec.out = Stdio::pipe();
    spec.err = Stdio::pipe();
    auto launched = launch(spec);
    ASSERT_TRUE(launched) << launched.error().error.message();
    ASSERT_TRUE(launched->in && launched->out && launched->err);
    ASSERT_EQ(::write(launched->in.get(), "hi\n", 3), 3);
    launched->in.close();
    EXPECT_EQ(read_all(launched->out.get()), "out:hi\n");
    EXPECT_EQ(read_all(launched->err.get()), "err\n");
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_cleanly(*status));
    EXPECT_FALSE(launched->process->reap()) << "reaped once only";
}

TEST(Launch, NullInputAndTheCallersOwnDescriptor) {
    // Standard input from /dev/null ends at once.
    Spec quiet = shell("cat; echo done");
    quiet.out = Stdio::pipe();
    auto a = launch(quiet);
    ASSERT_TRUE(a);
    EXPECT_EQ(read_all(a->out.get()), "done\n");

    // A socket of the caller's as standard input; the caller keeps its own descriptor.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Spec given = shell("read x; echo \"got:$x\"");
    given.in = Stdio::from(pair[1]);
    given.out = Stdio::pipe();
    auto b = launch(given);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->in);
    ::close(pair[1]);
    ASSERT_EQ(::write(pair[0], "sock\n", 5), 5);
    EXPECT_EQ(read_all(b->out.get()), "got:sock\n");
    ::close(pair[0]);
}

TEST(Launch, OwnProcessGroupUnlessAskedOtherwise) {
    // The shell becomes the sleep: a handle outside a group of its own ends its own process alone,
    // so a sleep the shell forked (as it may) outlived it and held the test's output open for 30 s.
    Spec own = shell("exec sleep 30");
    auto a = launch(own);
    ASSERT_TRUE(a);
    const pid_t pid = a->process->pid();
    EXPECT_TRUE(eventually([&] { return group_of(pid) == pid; }));

    Spec same = shell("exec sleep 30");
    same.own_group = false;
    auto b = launch(same);
    ASSERT_TRUE(b);
    EXPECT_EQ(group_of(b->process->pid()), ::getpgrp());
    // Dropping the handles kills and reaps both.
}

TEST(Launch, NoOtherDescriptorOfTheCallerReachesTheChild) {
    TempDir dir;
    const int leaky = ::open((dir / "open").c_str(), O_WRONLY | O_CREAT, 0600); // no O_CLOEXEC
    ASSERT_GE(leaky, 3);
    Spec spec =
        shell("test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo open || echo closed");
    spec.out = Stdio::pipe();
    auto launched = launch(spec);
    ::close(leaky);
    ASSERT_TRUE(launched);
    EXPECT_EQ(read_all(launched->out.get()), "closed\n");
}

TEST(Launch, EnvironmentAndWorkingFolder) {
    TempDir dir;
    Spec spec = shell("echo \"$QUARN_A|$QUARN_B|$(pwd)\"");
    spec.env = environment_with({{"QUARN_A", "1"}, {"QUARN_B", "x"}, {"QUARN_B", "y"}});
    spec.cwd = dir.path();
    spec.out = Stdio::pipe();
    auto launched = launch(spec);
    ASSERT_TRUE(launched);
    EXPECT_EQ(read_all(launched->out.get()), "1|y|" + fs::canonical(dir.path()).string() + "\n");

    Spec bare = shell("echo \"[$HOME]\"");
    bare.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    bare.out = Stdio::pipe();
    auto cleared = launch(bare);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(read_all(cleared->out.get()), "[]\n");
}

TEST(Launch, FailuresNameTheirStage) {
    TempDir dir;
    Spec missing;
    missing.program = dir / "missing";
    auto a = launch(missing);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().stage, LaunchError::Stage::Exec);
    EXPECT_EQ(a.error().error, std::errc::no_such_file_or_directory);

    std::ofstream(dir / "plain") << "not a program";
    Spec plain;
    plain.program = dir / "plain";
    auto b = launch(plain);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().stage, LaunchError::Stage::Exec);
    EXPECT_EQ(b.error().error, std::errc::permission_denied);

    Spec nowhere = shell("true");
    nowhere.cwd = dir / "no-such-folder";
    auto c = launch(nowhere);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().stage, LaunchError::Stage::Chdir);
    EXPECT_EQ(c.error().error, std::errc::no_such_file_or_directory);

    for (bool reaper : {false, true}) {
        missing.reaper = reaper;
        auto d = launch(missing);
        ASSERT_FALSE(d) << reaper;
        EXPECT_EQ(d.error().stage, LaunchError::Stage::Exec) << reaper;
    }
}

TEST(Launch, KillReachesTheWholeGroup) {
    Spec spec = shell("sleep 30 & echo $!; wait");
    spec.out = Stdio::pipe();
    auto launched = launch(spec);
    ASSERT_TRUE(launched);
    const pid_t grandchild = std::stoi(read_line(launched->out.get()));
    KillOnExit guard{{grandchild}};
    EXPECT_TRUE(launched->process->kill());
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
    EXPECT_FALSE(launched->process->kill()) << "nothing to kill once reaped";
}

TEST(Launch, WhatIsLeftOfTheGroupGoesWithItsLeader) {
    Spec spec = shell("sleep 30 & echo $!");
    spec.out = Stdio::pipe();
    auto launched = launch(spec);
    ASSERT_TRUE(launched);
    const pid_t grandchild = std::stoi(read_line(launched->out.get()));
    KillOnExit guard{{grandchild}};
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_cleanly(*status));
    EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST(Launch, SignalReachesTheProgramUntilItEnds) {
    Spec spec = shell("trap 'exit 3' TERM; echo ready; while :; do sleep 0.01; done");
    spec.out = Stdio::pipe();
    auto launched = launch(spec);
    ASSERT_TRUE(launched);
    EXPECT_EQ(read_line(launched->out.get()), "ready");
    EXPECT_TRUE(launched->process->signal(SIGTERM));
    const auto status = launched->process->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_FALSE(launched->process->signal(SIGTERM));
}

TEST(BoundedRun, OutputExitAndBound) {
    auto ok = run(shell("printf hello"), 16, 2s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->out, "hello");
    EXPECT_TRUE(exited_cleanly(ok->status));
    EXPECT_FALSE(ok->timed_out || ok->overflowed);

    auto failed = run(shell("printf partial; exit 3"), 16, 2s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->out, "partial");
    EXPECT_FALSE(exited_cleanly(failed->status));

    auto big = run(shell("printf 0123456789abcdefXYZ; sleep 30"), 16, 10s);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->overflowed);
    EXPECT_TRUE(WIFSIGNALED(big->status)) << "the group is killed at the bound";
}

TEST(BoundedRun, TimeLimitKillsTheGroupWithItsChildren) {
    TempDir dir;
    const auto marker = dir / "survivor";
    const auto pid_file = dir / "child.pid";
    const auto start = std::chrono::steady_clock::now();
    // The child of the tool names itself, then would write the marker after a second if it
    // outlived the kill.
    auto late = run(shell("sh -c 'echo $$ > \"" + pid_file.string() + "\"; sleep 1; touch \"" +
                          marker.string() + "\"' & sleep 30; echo late"),
                    4096, 300ms);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->timed_out);
    EXPECT_EQ(late->out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A child killed before it named itself cannot write the marker either.
    if (fs::exists(pid_file)) {
        const auto text = read_text(pid_file);
        if (!text.empty() && text.back() == '\n') {
            const auto child = static_cast<pid_t>(std::stol(text));
            EXPECT_TRUE(eventually([&] { return gone(child); })) << "the tool's group is killed";
        }
    }
    EXPECT_FALSE(fs::exists(marker)) << "the tool's process group is killed";

    // A tool that closes its output but does not end is held to the limit as well.
    auto lingering = run(shell("exec >/dev/null; sleep 30"), 4096, 300ms);
    ASSERT_TRUE(lingering);
    EXPECT_TRUE(lingering->timed_out);
}

TEST(ResolveOnPath, LooksUpBareNamesOnly) {
    const auto sh = resolve_on_path("sh");
    EXPECT_TRUE(sh.is_absolute()) << sh;
    EXPECT_EQ(sh.filename(), "sh");
    EXPECT_EQ(resolve_on_path("./relative/tool"), fs::path("./relative/tool"));
    EXPECT_EQ(resolve_on_path("quarn-no-such-tool"), fs::path("quarn-no-such-tool"));
}

} // namespace
} // namespace launch_test
