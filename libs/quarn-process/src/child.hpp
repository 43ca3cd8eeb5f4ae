#pragma once
// The child's side of a launch, from the fork to the exec: the program's set-up and, when asked
// for, the reaper that starts the program beneath it and watches over it. Everything here runs in
// a forked copy of a process that may have had other threads: system calls only. Not installed.
#include "quarn_process/launch.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_process::detail {

// The signal a reaper takes as "end everything now": sent by the caller through the process
// handle, and the reaper's own parent-death signal.
inline constexpr int kEndAll = SIGUSR1;

// What the child needs, prepared before fork.
struct Prepared {
    std::string program;
    std::vector<std::string> args_text;
    std::vector<char*> argv;
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    std::string cwd;               // empty: stay
    int sources[3] = {-1, -1, -1}; // what becomes 0, 1, 2; -1: inherit
    bool own_group = true;
    bool die_with_parent = true;
    bool reset_signals = true;
    sigset_t caller_mask; // kept when the signals are not reset
    // Behind a reaper: the write end of a pipe on which the reaper says, with one byte, that it
    // has ended everything it watched over; -1: none.
    int end_of_watch = -1;
};

// Where a reaper keeps `end_of_watch` once it has closed everything else of the caller's.
inline constexpr int kEndOfWatchFd = 3;

// One message on the report pipe; small enough to be written whole.
struct Report {
    enum Kind : std::int32_t { Started = 1, Failed = 2 };
    std::int32_t kind;
    std::int32_t stage;
    std::int32_t error;
    std::int32_t pid;
};

// The parent and the process group of `pid`, from /proc/<pid>/stat; false when it cannot be read
// (the process is gone). System calls only.
bool read_stat(pid_t pid, pid_t& parent, pid_t& group);

// Calls `visit` with every process id in /proc but this process's own. System calls only.
void each_process(void (*visit)(pid_t pid, void* context), void* context);

// Reports a failed set-up on the report pipe and ends the child.
[[noreturn]] void child_fail(int report_fd, LaunchError::Stage stage);

// In the child, from its set-up to exec: system calls only (the caller's process may have had
// other threads at the fork).
[[noreturn]] void become_program(const Prepared& p, int report_fd);

// In the caller's forked child: becomes the reaper, starts the guard that starts the program
// beneath them, and watches over it until it ends or the caller goes. System calls only, and no
// return.
[[noreturn]] void become_reaper(const Prepared& p, int report_fd, pid_t caller);

} // namespace quarn_process::detail
