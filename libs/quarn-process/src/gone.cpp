#include "quarn_process/gone.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_process {

bool gone(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace quarn_process
