#pragma once
// The caller's own lists of its children: those killed when the process exits, every direct
// child not yet reaped, and the watch that sweeps up what a reaper killed outright leaves behind.
// Not installed.
#include "quarn_storage/fd.hpp"

#include <sys/types.h>

#include <mutex>
#include <set>
#include <utility>

namespace quarn_process::detail {

// Forks happen under the lock and register the child before it is released, and the exit
// handler closes the list for good: so no child can slip past the handler, and none is started
// (a crash watch relaunching the ones the handler killed) once the process is exiting.
struct LiveChildren {
    std::mutex mutex;
    std::set<std::pair<pid_t, bool>> children; // (direct child, behind a reaper); guarded
    bool closed = false;                       // the process is exiting; guarded by mutex
};

// The list, made on first use with the exit handler that kills every child on it.
LiveChildren& live_children();
void forget_live(pid_t pid);

// Every direct child forked here and not yet reaped. Forks happen under the lock and register
// the child before it is released, so the orphan sweep never takes a child that is being started.
struct OwnChildren {
    std::mutex mutex;
    std::multiset<pid_t> pids; // guarded by mutex
};

OwnChildren& own_children();
void forget_own(pid_t pid);

// Watches the reaper behind this pidfd (a copy the watch owns); `end_of_watch` is the read end of
// the pipe on which the reaper says that it ended everything itself. See children.cpp.
void watch_reaper(quarn_storage::UniqueFd pidfd, quarn_storage::UniqueFd end_of_watch);

} // namespace quarn_process::detail
