#include "child.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace quarn_process::detail {

namespace {

using Stage = LaunchError::Stage;

void send_report(int fd, const Report& report) {
    [[maybe_unused]] ssize_t written = ::write(fd, &report, sizeof report);
}

} // namespace

[[noreturn]] void child_fail(int report_fd, Stage stage) {
    send_report(report_fd, {Report::Failed, static_cast<std::int32_t>(stage), errno, 0});
    ::_exit(127);
}

namespace {

// A descriptor moved onto `target` (0, 1 or 2) loses close-on-exec; dup2 onto itself would keep
// it, so that case clears the flag by hand.
bool place_fd(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

void default_signals() {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        ::sigaction(s, &dfl, nullptr);
}

} // namespace

[[noreturn]] void become_program(const Prepared& p, int report_fd) {
    if (p.reset_signals)
        default_signals();
    else
        ::sigprocmask(SIG_SETMASK, &p.caller_mask, nullptr);
    // The sources first move above the standard three, so that placing one cannot overwrite
    // another that is still to be placed.
    int moved[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (p.sources[i] < 0) continue;
        moved[i] = ::fcntl(p.sources[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) child_fail(report_fd, Stage::Prepare);
    }
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && !place_fd(moved[i], i)) child_fail(report_fd, Stage::Prepare);
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(report_fd, Stage::Chdir);
    // Descriptors the caller opened without close-on-exec must not leak into the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    child_fail(report_fd, Stage::Exec);
}

namespace {

// ---- The reaper -------------------------------------------------------------------------------

// The fixed head of a getdents64 record; the name follows right after `d_type`.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};

} // namespace

bool read_stat(pid_t pid, pid_t& parent, pid_t& group) {
    char path[48] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    int at = 6;
    while (n > 0)
        path[at++] = digits[--n];
    const char* tail = "/stat";
    for (int i = 0; tail[i] != '\0'; ++i)
        path[at++] = tail[i];
    path[at] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    // "pid (comm) state ppid pgrp ...": the name may itself hold ") ", so the last one counts.
    ssize_t close = -1;
    for (ssize_t i = 0; i < got; ++i)
        if (text[i] == ')') close = i;
    if (close < 0 || close + 4 >= got) return false;
    ssize_t i = close + 4; // past ") S "
    pid_t values[2] = {0, 0};
    for (pid_t& value : values) {
        bool any = false;
        for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + (text[i] - '0');
            any = true;
        }
        if (!any) return false;
        if (i < got && text[i] == ' ') ++i;
    }
    parent = values[0];
    group = values[1];
    return true;
}

void each_process(void (*visit)(pid_t pid, void* context), void* context) {
    const pid_t self = ::getpid();
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + off);
            const char* c = buffer + off + offsetof(LinuxDirent64, d_type) + 1;
            off += entry->d_reclen;
            pid_t pid = 0;
            for (; *c >= '0' && *c <= '9'; ++c)
                pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0 || pid == self) continue;
            visit(pid, context);
        }
    }
    ::close(dir);
}

namespace {

// The parent of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
    pid_t parent = -1, group = -1;
    return read_stat(pid, parent, group) ? parent : -1;
}

// SIGKILL to every process whose parent is this one.
void kill_own_children() {
    const pid_t self = ::getpid();
    each_process(
        [](pid_t pid, void* context) {
            if (parent_of(pid) == *static_cast<const pid_t*>(context)) ::kill(pid, SIGKILL);
        },
        const_cast<pid_t*>(&self));
}

// The one watched over (the program, or the guard above it) and how it ended.
struct Watched {
    pid_t below;
    bool ended = false;
    int status = 0;
};

// Kills the group of the one watched, then every descendant: each pass kills this process's
// children (orphans of the killed ones are adopted here, as a subreaper) and reaps one, until
// none is left.
void end_everything(Watched& watched) {
    ::kill(-watched.below, SIGKILL);
    for (;;) {
        kill_own_children();
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break; // ECHILD: nobody is left
        }
        if (got == watched.below && !watched.ended) {
            watched.ended = true;
            watched.status = status;
        }
    }
}

// Ends this process the way the one watched ended, so that the caller reads the program's status.
[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(127);
}

// What every watcher does first: signals are taken in order with sigwaitinfo, so none interrupts
// the watch; the caller's dispositions go (an ignored SIGCHLD would have the kernel reap what is
// watched unseen); the parent's death is a signal; and what is orphaned beneath comes here.
void become_watcher(int report_fd, pid_t parent) {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        ::sigaction(s, &dfl, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, kEndAll) != 0) child_fail(report_fd, Stage::Prepare);
    if (::getppid() != parent) ::_exit(127); // the parent is already gone
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_fail(report_fd, Stage::Prepare);
}

// A bare clone: the caller's fork handlers must not run in a copy of a copy. The child leads a
// process group of its own.
pid_t clone_leader(int report_fd) {
    const pid_t pid =
        static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid < 0) child_fail(report_fd, Stage::Prepare);
    if (pid == 0) ::setpgid(0, 0);
    return pid;
}

// Nothing of the caller's stays open but `keep` (moved to kEndOfWatchFd; -1: nothing), and the
// standard three read and write /dev/null. The kept descriptor, or -1.
int close_the_callers(int keep) {
    int kept = -1;
    if (keep >= 0 && ::dup2(keep, kEndOfWatchFd) == kEndOfWatchFd) kept = kEndOfWatchFd;
    ::close_range(kept >= 0 ? kEndOfWatchFd + 1 : 3, ~0U, 0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target = 0; target < 3; ++target)
        if (devnull >= 0) ::dup2(devnull, target);
    if (devnull > 2) ::close(devnull);
    return kept;
}

// Watches over `below` until it ends or `parent` goes (or asks), passing the other signals on;
// then ends everything beneath, says so on `end_of_watch` when given, and ends as `below` did.
[[noreturn]] void watch(pid_t below, pid_t parent, int end_of_watch) {
    sigset_t watched_signals;
    ::sigemptyset(&watched_signals);
    for (int s : {SIGCHLD, kEndAll, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2})
        ::sigaddset(&watched_signals, s);
    Watched watched{below};
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&watched_signals, &info);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            // The one watched, or an adopted orphan, has ended.
            for (;;) {
                int status = 0;
                const pid_t got = ::waitpid(-1, &status, WNOHANG);
                if (got <= 0) break;
                if (got == below) {
                    watched.ended = true;
                    watched.status = status;
                }
            }
            if (watched.ended) break;
            continue;
        }
        if (sig == kEndAll) {
            // Only the parent may ask; its death is seen by the change of parent.
            if (info.si_pid == parent || ::getppid() != parent) break;
            continue;
        }
        ::kill(below, sig);
    }
    end_everything(watched);
    // Everything is gone: the caller need not sweep after this reaper.
    if (end_of_watch >= 0) {
        const char done = 'd';
        [[maybe_unused]] ssize_t written = ::write(end_of_watch, &done, 1);
    }
    end_like(watched.ended ? watched.status : SIGKILL);
}

// The reaper's own child: it starts the program beneath it and watches over it as the reaper
// watches over this one. When the reaper is killed outright together with the caller, nobody
// above is left to adopt what the program leaves behind; this one is still there, learns of the
// reaper's death from its parent-death signal and ends everything itself.
[[noreturn]] void become_guard(const Prepared& p, int report_fd, pid_t reaper) {
    become_watcher(report_fd, reaper);
    const pid_t self = ::getpid();
    const pid_t program = clone_leader(report_fd);
    if (program == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, Stage::Prepare);
        if (::getppid() != self) ::_exit(127);
        become_program(p,
                       report_fd); // with default signals: the watcher's mask is not the program's
    }
    ::setpgid(program, program); // also from here, so the group exists before anyone signals it
    send_report(report_fd, {Report::Started, 0, 0, static_cast<std::int32_t>(program)});
    // The program's output reaches its end of stream when the program's side closes, not when a
    // watcher's does.
    close_the_callers(-1);
    watch(program, reaper, -1);
}

} // namespace

[[noreturn]] void become_reaper(const Prepared& p, int report_fd, pid_t caller) {
    become_watcher(report_fd, caller);
    const pid_t self = ::getpid();
    const pid_t guard = clone_leader(report_fd);
    if (guard == 0) become_guard(p, report_fd, self);
    ::setpgid(guard, guard);
    const int end_of_watch = close_the_callers(p.end_of_watch);
    watch(guard, caller, end_of_watch);
}

} // namespace quarn_process::detail
