#include "quarn_process/gone.hpp"

#include "quarn_process/procfs.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarn_process {

namespace {

bool exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace

bool gone(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return !exists(pid);
}

bool alive(pid_t pid) {
    if (pid <= 0 || !exists(pid)) return false;
    // The state letter follows the command name, which may itself hold ") Z". A state that
    // cannot be read (the process ended meanwhile, or its folder is hidden) leaves the answer
    // to the signal.
    const auto rest = procfs::stat_after_name(static_cast<std::uint32_t>(pid));
    if (!rest) return exists(pid);
    const auto at = rest->find_first_not_of(" \t\n\r\f\v");
    if (at == std::string::npos) return true;
    const char state = (*rest)[at];
    return state != 'Z' && state != 'X';
}

} // namespace quarn_process
