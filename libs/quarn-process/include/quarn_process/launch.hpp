#pragma once
// Starting child processes, the one way for the whole program: a process group of its own, the
// parent-death signal, every descriptor but the standard three closed, standard input, output and
// error as the caller asks, killing the whole group, reaping, and a run to completion with a
// bounded output capture and a time limit.
//
//   Spec spec;
//   spec.program = "/usr/bin/nvidia-smi";
//   spec.args = {"--query-gpu=name", "--format=csv,noheader"};
//   spec.out = Stdio::pipe();
//   auto ran = run(spec, 4096, std::chrono::seconds(5));
//
// Every child is forked from one thread that lives as long as the process, because Linux ties
// the parent-death signal to the thread that forked, not to the process.
//
// With `reaper`, a small process of ours stands between the caller and the program: it owns the
// program's process group, adopts whatever the program leaves behind (it is a child subreaper),
// passes signals on, and when the caller's process dies (or asks it to) it kills the program's
// group and every descendant before it ends. Its exit status is the program's. It is two
// processes, the reaper and a guard beneath it that starts the program, each in a group of its
// own and each ending everything beneath it when the one above dies: so the program's strays die
// also when the reaper and the caller are killed outright together. The caller's process becomes
// a child subreaper with its first reaper, so that when a reaper is itself killed outright, what
// it watched over is re-parented to the caller, which ends it at once.
#include "quarn_storage/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_process {

// How one standard stream of the child is set up.
struct Stdio {
    enum class Kind : std::uint8_t {
        Inherit, // the caller's own stream
        Null,    // /dev/null
        Pipe,    // a pipe whose other end the caller gets back
        Fd,      // the caller's descriptor (which the caller keeps)
    };
    Kind kind = Kind::Null;
    int fd = -1;

    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio pipe() { return {Kind::Pipe, -1}; }
    static Stdio from(int fd) { return {Kind::Fd, fd}; }
};

struct Spec {
    // Executed as given: a name without a slash is not looked up (see `resolve_on_path`).
    std::filesystem::path program;
    std::vector<std::string> args; // after argv[0]
    // argv[0]; none: the program as given.
    std::optional<std::string> arg0;
    // "NAME=value" entries; none: the caller's environment (see `environment_with`).
    std::optional<std::vector<std::string>> env;
    // none: the caller's working folder.
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::null();
    Stdio out = Stdio::inherit();
    Stdio err = Stdio::inherit();
    // The child leads a process group of its own; `kill` and `reap` reach the whole group.
    bool own_group = true;
    // The child is killed (SIGKILL) when the caller's process dies.
    bool die_with_parent = true;
    // Default signal dispositions and an empty signal mask in the child; off: the dispositions
    // are the process's and the mask that of the thread that calls `launch`.
    bool reset_signals = true;
    // A reaper of ours between the caller and the program (see above). Implies a group of its
    // own, the parent-death rule and default signals for the program.
    bool reaper = false;
    // Killed with its group when the caller's process exits normally; once that exit has begun,
    // such a launch fails with ECANCELED.
    bool kill_at_exit = false;
};

struct LaunchError {
    enum class Stage : std::uint8_t {
        Prepare, // pipes, descriptors, fork, the child's own set-up
        Chdir,   // the working folder
        Exec,    // the program itself
    };
    Stage stage = Stage::Prepare;
    std::error_code error;
};

// A started child. Signals go through a pidfd and reaping happens under the same lock, so a
// signal never reaches a recycled process id. Dropping the last handle kills the child with its
// group and reaps it.
class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The program's process id (behind a reaper: the program's, not the reaper's).
    pid_t pid() const noexcept { return program_; }
    // A pidfd of the direct child: readable once it has ended (behind a reaper: once the reaper
    // has ended, which is after everything it watched over has).
    int pidfd() const noexcept { return pidfd_.get(); }

    // Sends the signal to the program unless the child has already ended (checked without
    // reaping); true when the system accepted it. Behind a reaper, SIGKILL ends the program's
    // group and every descendant; other signals are passed on to the program.
    bool signal(int number);
    // SIGKILL to the whole group (to everything behind a reaper); false once it has ended.
    bool kill();
    // Blocks until the child has ended, kills what is left of its group, then reaps it: the wait
    // status. Once only; later calls give ECHILD.
    std::expected<int, std::error_code> reap();
    // Kills the child with its group and reaps it, if that has not happened yet.
    void kill_and_reap() noexcept;

    struct Parts;
    explicit Process(Parts parts);

private:
    bool ended_locked() const;

    mutable std::mutex mutex_;
    pid_t child_;   // the direct child: the program, or its reaper
    pid_t program_; // the program
    quarn_storage::UniqueFd pidfd_;
    bool reaper_;
    bool own_group_;
    bool kill_at_exit_;
    bool reaped_ = false; // guarded by mutex_
};

struct Launched {
    std::shared_ptr<Process> process;
    // The caller's ends of the streams asked for as pipes (close-on-exec); empty otherwise.
    quarn_storage::UniqueFd in;  // write end of the child's standard input
    quarn_storage::UniqueFd out; // read end of its standard output
    quarn_storage::UniqueFd err; // read end of its standard error
};

// Starts the child; returns once it has executed the program or failed to.
std::expected<Launched, LaunchError> launch(const Spec& spec);

// How a bounded run ended.
struct RunResult {
    int status = 0;          // the wait status
    std::string out;         // standard output, at most the bound
    bool timed_out = false;  // the time limit passed: the group was killed
    bool overflowed = false; // the output passed the bound: the group was killed
};

// Launches `spec` with its standard output as a pipe, reads it until it ends, the bound is passed
// or the time limit is reached (the latter two kill the whole group), and reaps the child.
std::expected<RunResult, LaunchError> run(Spec spec, std::size_t output_bound,
                                          std::chrono::milliseconds time_limit);

// The caller's environment with these variables set (a name given twice keeps its last value),
// as "NAME=value" entries.
std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& set);

// A program named without a slash, looked up on PATH as a shell would (the first regular,
// executable file); anything else, and a name not found, as given.
std::filesystem::path resolve_on_path(const std::filesystem::path& program);

// True for a wait status of a normal exit with code 0.
bool exited_cleanly(int status) noexcept;

// True once this process's normal exit has begun: the children launched with `kill_at_exit` have
// been killed, and no new one starts. A child that ends from then on was ended by that exit and
// must not be taken for a crash (nor relaunched) by threads still running while the exit goes on.
bool exiting() noexcept;

} // namespace quarn_process
