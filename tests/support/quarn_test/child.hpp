#pragma once
// Runs a program (no shell) and collects what it writes to standard output and, unless asked
// otherwise, standard error: the one way a test reads an outside program's answer. The arguments
// go to the program as they are, so a path with a quote or a space in it needs no quoting; the
// read is bounded, and the child is reaped however the read ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

extern char** environ;

namespace child {

struct Options {
    // Standard error joins the output (as "2>&1" would), or goes to /dev/null when a parser
    // reads standard output alone.
    bool merge_errors = true;
    // Past this many bytes the child is killed and the output kept so far is marked cut: a
    // program that prints without end fails its test instead of filling the memory.
    std::size_t max_output = std::size_t{16} << 20;
};

struct Outcome {
    int status = -1; // the exit status, or -1 when it did not exit normally or did not start
    std::string output;
    bool cut = false; // the output reached Options::max_output and the child was killed
};

namespace detail {
// Reaps the child on every way out of run(), an exception from a growing string included.
struct Reap {
    pid_t pid;
    int status = 0;
    bool done = false;
    int wait() {
        if (!done) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            done = true;
        }
        return status;
    }
    ~Reap() {
        if (!done) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
};
} // namespace detail

inline Outcome run(const std::vector<std::string>& argv, const Options& options = {}) {
    Outcome out;
    if (argv.empty()) {
        out.output = "no program to start";
        return out;
    }
    // Close-on-exec, so that a child another thread starts meanwhile does not hold the write end
    // open and keep this read from its end.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        out.output = "could not make a pipe for " + argv[0];
        return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (options.merge_errors)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        out.output = "could not start " + argv[0];
        return out;
    }
    detail::Reap reap{pid};
    std::array<char, 4096> buf;
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = options.max_output - out.output.size();
        const std::size_t got = static_cast<std::size_t>(n);
        out.output.append(buf.data(), got < room ? got : room);
        if (got >= room) {
            out.cut = true;
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(pipe_fds[0]);
    const int status = reap.wait();
    out.status = WIFEXITED(status) && !out.cut ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace child
