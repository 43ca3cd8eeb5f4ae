#include "quarn_process/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace quarn_process {

struct Process::Parts {
    pid_t child;
    pid_t program;
    quarn_storage::UniqueFd pidfd;
    bool reaper;
    bool own_group;
    bool kill_at_exit;
};

namespace {

using quarn_storage::UniqueFd;
using Stage = LaunchError::Stage;

// The signal a reaper takes as "end everything now": sent by the caller through the process
// handle, and the reaper's own parent-death signal.
constexpr int kEndAll = SIGUSR1;

// glibc 2.36 declares the pidfd calls without C linkage, so they are reached by number.
int pidfd_open(pid_t pid, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::error_code os_error(int number) {
    return {number, std::system_category()};
}

// ---- The launcher thread ----------------------------------------------------------------------

// One thread that lives as long as the process: the parent-death signal follows the thread that
// forked, so children must not be forked from threads that may end earlier.
class LauncherThread {
public:
    static LauncherThread& get() {
        static LauncherThread* const made = new LauncherThread; // never destroyed
        return *made;
    }

    template <class F> auto run(F f) -> decltype(f()) {
        if (std::this_thread::get_id() == id_) return f();
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    LauncherThread() {
        std::thread thread([this] { loop(); });
        id_ = thread.get_id();
        thread.detach();
    }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "launcher");
        // Signals meant for the process are never taken here; a child that keeps its signals
        // gets the mask of the thread that asked for it.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_; // guarded by mutex_
    std::thread::id id_;
};

// ---- Children killed at exit ------------------------------------------------------------------

// Forks happen under the lock and register the child before it is released, and the exit
// handler closes the list for good: so no child can slip past the handler, and none is started
// (a crash watch relaunching the ones the handler killed) once the process is exiting.
struct LiveChildren {
    std::mutex mutex;
    std::set<std::pair<pid_t, bool>> children; // (direct child, behind a reaper); guarded
    bool closed = false;                       // the process is exiting; guarded by mutex
};

void kill_live_children();

LiveChildren& live_children() {
    // Never destroyed: the exit handler reads it after static destruction may have begun.
    static LiveChildren* const live = [] {
        auto* made = new LiveChildren;
        std::atexit(kill_live_children);
        return made;
    }();
    return *live;
}

void kill_live_children() {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    for (const auto& [pid, reaper] : live.children) {
        if (reaper) {
            ::kill(pid, kEndAll);
            continue;
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

void forget_live(pid_t pid) {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    for (auto it = live.children.begin(); it != live.children.end(); ++it)
        if (it->first == pid) {
            live.children.erase(it);
            return;
        }
}

// ---- What the child needs, prepared before fork -----------------------------------------------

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
};

// One message on the report pipe; small enough to be written whole.
struct Report {
    enum Kind : std::int32_t { Started = 1, Failed = 2 };
    std::int32_t kind;
    std::int32_t stage;
    std::int32_t error;
    std::int32_t pid;
};

void send_report(int fd, const Report& report) {
    [[maybe_unused]] ssize_t written = ::write(fd, &report, sizeof report);
}

[[noreturn]] void child_fail(int report_fd, Stage stage) {
    send_report(report_fd, {Report::Failed, static_cast<std::int32_t>(stage), errno, 0});
    ::_exit(127);
}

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

// In the child, from its set-up to exec: system calls only (the caller's process may have had
// other threads at the fork).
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

// ---- The reaper -------------------------------------------------------------------------------

// The fixed head of a getdents64 record; the name follows right after `d_type`.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};

// The parent of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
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
    if (fd < 0) return -1;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    // "pid (comm) state ppid ...": the name may itself hold ") ", so the last one counts.
    ssize_t close = -1;
    for (ssize_t i = 0; i < got; ++i)
        if (text[i] == ')') close = i;
    if (close < 0 || close + 4 >= got) return -1;
    ssize_t i = close + 4; // past ") S "
    pid_t parent = 0;
    bool any = false;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        parent = parent * 10 + (text[i] - '0');
        any = true;
    }
    return any ? parent : -1;
}

// SIGKILL to every process whose parent is this one.
void kill_own_children() {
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
            if (parent_of(pid) == self) ::kill(pid, SIGKILL);
        }
    }
    ::close(dir);
}

struct Watched {
    pid_t program;
    bool ended = false;
    int status = 0;
};

// Kills the program's group, then every descendant: each pass kills this process's children
// (orphans of the killed ones are adopted here, as a subreaper) and reaps one, until none is left.
void end_everything(Watched& watched) {
    ::kill(-watched.program, SIGKILL);
    for (;;) {
        kill_own_children();
        int status = 0;
        const pid_t got = ::waitpid(-1, &status, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break; // ECHILD: nobody is left
        }
        if (got == watched.program && !watched.ended) {
            watched.ended = true;
            watched.status = status;
        }
    }
}

// Ends this process the way the program ended, so that the caller reads the program's status.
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

// In the caller's forked child: becomes the reaper, starts the program beneath it and watches
// over it until it ends or the caller goes. System calls only, and no return.
[[noreturn]] void become_reaper(const Prepared& p, int report_fd, pid_t caller) {
    // Every signal is taken in order with sigwaitinfo; none interrupts the watch.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // The caller's dispositions go: an ignored SIGCHLD would have the kernel reap the program
    // unseen.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        ::sigaction(s, &dfl, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, kEndAll) != 0) child_fail(report_fd, Stage::Prepare);
    if (::getppid() != caller) ::_exit(127); // the caller is already gone
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_fail(report_fd, Stage::Prepare);

    // A bare clone: the caller's fork handlers must not run in a copy of a copy.
    const pid_t self = ::getpid();
    const pid_t program =
        static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (program < 0) child_fail(report_fd, Stage::Prepare);
    if (program == 0) {
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, Stage::Prepare);
        if (::getppid() != self) ::_exit(127);
        become_program(p,
                       report_fd); // with default signals: the reaper's mask is not the program's
    }
    ::setpgid(program, program); // also from here, so the group exists before anyone signals it
    send_report(report_fd, {Report::Started, 0, 0, static_cast<std::int32_t>(program)});
    // Nothing of the caller's stays open here: the program's output reaches its end of stream
    // when the program's side closes, not when the reaper does.
    ::close_range(3, ~0U, 0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target = 0; target < 3; ++target)
        if (devnull >= 0) ::dup2(devnull, target);
    if (devnull > 2) ::close(devnull);

    sigset_t watched_signals;
    ::sigemptyset(&watched_signals);
    for (int s : {SIGCHLD, kEndAll, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2})
        ::sigaddset(&watched_signals, s);
    Watched watched{program};
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&watched_signals, &info);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            // The program, or an adopted orphan, has ended.
            for (;;) {
                int status = 0;
                const pid_t got = ::waitpid(-1, &status, WNOHANG);
                if (got <= 0) break;
                if (got == program) {
                    watched.ended = true;
                    watched.status = status;
                }
            }
            if (watched.ended) break;
            continue;
        }
        if (sig == kEndAll) {
            // Only the caller may ask; its death is seen by the change of parent.
            if (info.si_pid == caller || ::getppid() != caller) break;
            continue;
        }
        ::kill(program, sig);
    }
    end_everything(watched);
    end_like(watched.ended ? watched.status : SIGKILL);
}

// ---- fork ---------------------------------------------------------------------------------------

std::expected<Launched, LaunchError> launch_here(const Spec& spec, const sigset_t& caller_mask) {
    const auto fail = [](int number) {
        return std::unexpected(LaunchError{Stage::Prepare, os_error(number)});
    };

    Prepared p;
    p.program = spec.program.string();
    p.args_text.push_back(spec.arg0 ? *spec.arg0 : p.program);
    for (const auto& a : spec.args)
        p.args_text.push_back(a);
    for (auto& a : p.args_text)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    if (spec.env) {
        p.env_text = *spec.env;
    } else {
        for (char** e = environ; e && *e; ++e)
            p.env_text.emplace_back(*e);
    }
    for (auto& e : p.env_text)
        p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    if (spec.cwd) p.cwd = spec.cwd->string();
    p.own_group = spec.own_group || spec.reaper;
    p.die_with_parent = spec.die_with_parent;
    p.reset_signals = spec.reset_signals || spec.reaper;
    p.caller_mask = caller_mask;

    // The caller's ends are close-on-exec; the child's ends are placed onto 0, 1, 2.
    Launched launched;
    UniqueFd devnull, child_ends[3];
    const Stdio streams[3] = {spec.in, spec.out, spec.err};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i].kind) {
        case Stdio::Kind::Inherit:
            break;
        case Stdio::Kind::Null:
            if (!devnull) {
                devnull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!devnull) return fail(errno);
            }
            p.sources[i] = devnull.get();
            break;
        case Stdio::Kind::Fd:
            if (streams[i].fd < 0) return fail(EBADF);
            p.sources[i] = streams[i].fd;
            break;
        case Stdio::Kind::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
            UniqueFd read_end(ends[0]), write_end(ends[1]);
            if (i == 0) {
                child_ends[i] = std::move(read_end);
                launched.in = std::move(write_end);
            } else {
                child_ends[i] = std::move(write_end);
                (i == 1 ? launched.out : launched.err) = std::move(read_end);
            }
            p.sources[i] = child_ends[i].get();
            break;
        }
        }
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd report_r(report[0]), report_w(report[1]);

    LiveChildren& live = live_children();
    std::unique_lock live_lock(live.mutex, std::defer_lock);
    if (spec.kill_at_exit) {
        live_lock.lock();
        if (live.closed) return fail(ECANCELED);
    }
    const pid_t caller = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        const int rfd = report_w.get();
        if (p.own_group) ::setpgid(0, 0);
        if (spec.reaper) become_reaper(p, rfd, caller);
        if (p.die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rfd, Stage::Prepare);
            if (::getppid() != caller) ::_exit(127); // the caller is already gone
        }
        become_program(p, rfd);
    }

    if (p.own_group) ::setpgid(pid, pid); // also from here, whichever runs first
    if (spec.kill_at_exit) {
        live.children.emplace(pid, spec.reaper);
        live_lock.unlock();
    }
    report_w.close();
    for (auto& end : child_ends)
        end.close();
    devnull.close();

    // Everything the child (and behind a reaper, the program) said, up to the end of the pipe:
    // that comes with the exec, or with the child's end.
    std::optional<pid_t> program;
    std::optional<LaunchError> failure;
    for (;;) {
        Report r{};
        std::size_t got = 0;
        while (got < sizeof r) {
            const ssize_t n =
                ::read(report_r.get(), reinterpret_cast<char*>(&r) + got, sizeof r - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (got < sizeof r) break;
        if (r.kind == Report::Started) program = static_cast<pid_t>(r.pid);
        if (r.kind == Report::Failed && !failure)
            failure = LaunchError{static_cast<Stage>(r.stage), os_error(r.error)};
    }
    if (!spec.reaper) program = pid;
    if (!failure && !program) failure = LaunchError{Stage::Prepare, os_error(ECHILD)};

    const auto give_up = [&] {
        if (spec.reaper) {
            ::kill(pid, kEndAll); // it ends everything, then itself
        } else {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (spec.kill_at_exit) forget_live(pid);
    };
    if (failure) {
        // Behind a reaper, the reaper ends by itself once the program has.
        if (!spec.reaper) ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (spec.kill_at_exit) forget_live(pid);
        return std::unexpected(*failure);
    }

    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        give_up();
        return fail(error);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    Process::Parts parts{pid,         *program,    UniqueFd(pidfd),
                         spec.reaper, p.own_group, spec.kill_at_exit};
    launched.process = std::make_shared<Process>(std::move(parts));
    return launched;
}

} // namespace

Process::Process(Parts parts)
    : child_(parts.child), program_(parts.program), pidfd_(std::move(parts.pidfd)),
      reaper_(parts.reaper), own_group_(parts.own_group), kill_at_exit_(parts.kill_at_exit) {}

Process::~Process() {
    kill_and_reap();
}

bool Process::ended_locked() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true; // cannot ask: treat as ended, the waiter decides
    return info.si_pid != 0;
}

bool Process::signal(int number) {
    std::lock_guard lock(mutex_);
    if (reaped_ || ended_locked()) return false;
    if (reaper_ && number == SIGKILL) number = kEndAll;
    return pidfd_send_signal(pidfd_.get(), number) == 0;
}

bool Process::kill() {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    if (reaper_) return pidfd_send_signal(pidfd_.get(), kEndAll) == 0;
    // The group id stays reserved while its unreaped leader exists.
    if (own_group_ && ::kill(-child_, SIGKILL) == 0) return true;
    return pidfd_send_signal(pidfd_.get(), SIGKILL) == 0;
}

std::expected<int, std::error_code> Process::reap() {
    std::lock_guard lock(mutex_);
    if (reaped_) return std::unexpected(os_error(ECHILD));
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
    }
    // What is left of the group goes with its leader (a reaper has seen to its own already).
    if (own_group_ && !reaper_) ::kill(-child_, SIGKILL);
    int status = 0;
    pid_t got = -1;
    while ((got = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int error = errno;
    reaped_ = true;
    if (kill_at_exit_) forget_live(child_);
    if (got != child_) return std::unexpected(os_error(error));
    return status;
}

void Process::kill_and_reap() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        if (reaper_) {
            pidfd_send_signal(pidfd_.get(), kEndAll);
        } else {
            if (own_group_) ::kill(-child_, SIGKILL);
            pidfd_send_signal(pidfd_.get(), SIGKILL);
        }
    }
    (void)reap();
}

std::expected<Launched, LaunchError> launch(const Spec& spec) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return LauncherThread::get().run([&spec, &mask] { return launch_here(spec, mask); });
}

std::expected<RunResult, LaunchError> run(Spec spec, std::size_t output_bound,
                                          std::chrono::milliseconds time_limit) {
    spec.out = Stdio::pipe();
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    auto launched = launch(spec);
    if (!launched) return std::unexpected(launched.error());
    RunResult result;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
            .count();
    };
    // Output until its end, then the exit, each within what is left of the time limit.
    const auto wait_for = [&](int fd) {
        for (;;) {
            const auto ms = left();
            if (ms <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(ms));
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    };
    const int out = launched->out.get();
    char buffer[1024];
    for (;;) {
        if (!wait_for(out)) {
            result.timed_out = true;
            break;
        }
        const ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.out.size() + static_cast<std::size_t>(n) > output_bound) {
            result.overflowed = true;
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    launched->out.close();
    if (!result.timed_out && !result.overflowed && !wait_for(launched->process->pidfd()))
        result.timed_out = true;
    if (result.timed_out || result.overflowed) launched->process->kill();
    auto status = launched->process->reap();
    if (!status) return std::unexpected(LaunchError{Stage::Prepare, status.error()});
    result.status = *status;
    return result;
}

std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : set)
            if (n == name) replaced = true;
        if (!replaced) entries.emplace_back(entry);
    }
    // A name given twice keeps its last value, as successive assignments would.
    for (std::size_t i = 0; i < set.size(); ++i) {
        bool overridden = false;
        for (std::size_t j = i + 1; j < set.size(); ++j)
            if (set[j].first == set[i].first) overridden = true;
        if (!overridden) entries.push_back(set[i].first + "=" + set[i].second);
    }
    return entries;
}

std::filesystem::path resolve_on_path(const std::filesystem::path& program) {
    const std::string text = program.string();
    if (text.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + text;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return program; // exec fails with "not found"
}

bool exited_cleanly(int status) noexcept {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool exiting() noexcept {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    return live.closed;
}

} // namespace quarn_process
