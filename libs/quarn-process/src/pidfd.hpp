#pragma once
// The pidfd calls. glibc 2.36 declares them without C linkage, so they are reached by number.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quarn_process::detail {

inline int pidfd_open(pid_t pid, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

inline int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

} // namespace quarn_process::detail
