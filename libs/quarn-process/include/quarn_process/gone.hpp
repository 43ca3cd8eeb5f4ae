#pragma once
// Whether a process named in a file (a lock's holder, a temporary's or a staging folder's writer)
// is still there, for stale-lock checks and for sweeps of what dead writers left.
#include <sys/types.h>

namespace quarn_process {

// True only when no process has this id: a process that exists, even one this process may not
// signal, is not gone, and neither is this process nor an id that names no process (0 or less).
bool gone(pid_t pid);

// True while a process with this id runs: it exists (even one this process may not signal) and
// has not ended; a zombie awaiting its parent has ended. False for an id of 0 or less.
bool alive(pid_t pid);

} // namespace quarn_process
