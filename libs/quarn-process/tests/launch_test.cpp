// Real child processes throughout: /bin/sh scripts, and a parent program that is killed outright.
#include "quarn_process/launch.hpp"
#include "quarn_process/procfs.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace launch_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_process;
using namespace std::chrono_literals;

using quarn_test::TempDir;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything until the end of the stream.
std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// One line (without its line feed) from a stream, read byte by byte so nothing more is taken.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gone, or a zombie nobody has reaped yet. Read without iostreams: a process that ends while its
// /proc file is read fails the read, which a file stream reports by throwing.
bool gone(pid_t pid) {
    return quarn_test::process_gone(static_cast<std::uint32_t>(pid));
}

// The process group of a process, from /proc.
pid_t group_of(pid_t pid) {
    return static_cast<pid_t>(
        quarn_test::process_group(static_cast<std::uint32_t>(pid)).value_or(-1));
}

// Kills what a failing test would otherwise leave behind.
using quarn_test::KillOnExit;

Spec shell(std::string script) {
    Spec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    return spec;
}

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

// ---- Behind a reaper --------------------------------------------------------------------------

// The parent of a process, from /proc; -1 once it is gone.
pid_t parent_of(pid_t pid) {
    const auto up = quarn_process::procfs::parent_of(static_cast<std::uint32_t>(pid));
    return up ? static_cast<pid_t>(*up) : -1;
}

// The caller's own child above `program`: the reaper, however many of ours stand beneath it.
pid_t reaper_of(pid_t program, pid_t caller) {
    pid_t at = program;
    for (pid_t up = parent_of(at); up > 1 && up != caller; up = parent_of(at))
        at = up;
    return parent_of(at) == caller ? at : -1;
}

// Whether the process is stopped (state T in /proc/<pid>/stat).
bool stopped(pid_t pid) {
    const auto rest = quarn_process::procfs::stat_after_name(static_cast<std::uint32_t>(pid));
    return rest && rest->size() > 1 && (*rest)[1] == 'T';
}

Spec reaped(std::string script) {
    Spec spec = shell(std::move(script));
    spec.reaper = true;
    spec.out = Stdio::pipe();
    return spec;
}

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

// ---- The caller killed outright ---------------------------------------------------------------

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
