#include "quarn_process/launch.hpp"

#include "child.hpp"
#include "children.hpp"
#include "pidfd.hpp"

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
#include <vector>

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

using detail::become_program;
using detail::become_reaper;
using detail::child_fail;
using detail::forget_live;
using detail::forget_own;
using detail::kEndAll;
using detail::live_children;
using detail::LiveChildren;
using detail::own_children;
using detail::OwnChildren;
using detail::Prepared;
using detail::Report;

using detail::pidfd_open;
using detail::pidfd_send_signal;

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

// ---- fork ---------------------------------------------------------------------------------------

// What the child needs, prepared before fork: once forked it makes system calls only.
void prepare_child(const Spec& spec, const sigset_t& caller_mask, Prepared& p) {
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
}

// The child's standard streams as the launch asks for them: what each becomes (the child's end
// of a pipe, /dev/null or a given descriptor) goes to p.sources, the caller's ends of pipes to
// `launched`. The error number of what failed, if anything did.
std::optional<int> open_streams(const Spec& spec, Prepared& p, Launched& launched,
                                UniqueFd& devnull, UniqueFd (&child_ends)[3]) {
    const Stdio streams[3] = {spec.in, spec.out, spec.err};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i].kind) {
        case Stdio::Kind::Inherit:
            break;
        case Stdio::Kind::Null:
            if (!devnull) {
                devnull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!devnull) return errno;
            }
            p.sources[i] = devnull.get();
            break;
        case Stdio::Kind::Fd:
            if (streams[i].fd < 0) return EBADF;
            p.sources[i] = streams[i].fd;
            break;
        case Stdio::Kind::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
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
    return std::nullopt;
}

struct Reported {
    std::optional<pid_t> program;
    std::optional<LaunchError> failure;
};

// Everything the child (and behind a reaper, the program) said, up to the end of the pipe: that
// comes with the exec, or with the child's end.
Reported read_reports(int report_fd) {
    Reported out;
    for (;;) {
        Report r{};
        std::size_t got = 0;
        while (got < sizeof r) {
            const ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (got < sizeof r) break;
        if (r.kind == Report::Started) out.program = static_cast<pid_t>(r.pid);
        if (r.kind == Report::Failed && !out.failure)
            out.failure = LaunchError{static_cast<Stage>(r.stage), os_error(r.error)};
    }
    return out;
}

// Waits until the child has ended and is reaped, and takes it off the list killed at exit.
void wait_for_child(pid_t pid, bool kill_at_exit) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_own(pid);
    if (kill_at_exit) forget_live(pid);
}

std::expected<Launched, LaunchError> launch_here(const Spec& spec, const sigset_t& caller_mask) {
    const auto fail = [](int number) {
        return std::unexpected(LaunchError{Stage::Prepare, os_error(number)});
    };

    Prepared p;
    prepare_child(spec, caller_mask, p);

    // The caller's ends are close-on-exec; the child's ends are placed onto 0, 1, 2.
    Launched launched;
    UniqueFd devnull, child_ends[3];
    if (auto error = open_streams(spec, p, launched, devnull, child_ends)) return fail(*error);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd report_r(report[0]), report_w(report[1]);
    UniqueFd watch_r, watch_w;
    if (spec.reaper) {
        int watch[2];
        if (::pipe2(watch, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno);
        watch_r = UniqueFd(watch[0]);
        watch_w = UniqueFd(watch[1]);
        p.end_of_watch = watch_w.get();
    }

    LiveChildren& live = live_children();
    std::unique_lock live_lock(live.mutex, std::defer_lock);
    if (spec.kill_at_exit) {
        live_lock.lock();
        if (live.closed) return fail(ECANCELED);
    }
    if (spec.reaper) {
        // Process-wide and for good: from the first reaper on, orphans come here (see
        // the orphan watch of children.cpp).
        static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        if (!subreaper) return fail(errno);
    }
    OwnChildren& own = own_children();
    std::unique_lock own_lock(own.mutex);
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
    own.pids.insert(pid);
    own_lock.unlock();
    if (spec.kill_at_exit) {
        live.children.emplace(pid, spec.reaper);
        live_lock.unlock();
    }
    report_w.close();
    watch_w.close();
    for (auto& end : child_ends)
        end.close();
    devnull.close();

    auto [program, failure] = read_reports(report_r.get());
    if (!spec.reaper) program = pid;
    if (!failure && !program) failure = LaunchError{Stage::Prepare, os_error(ECHILD)};

    const auto give_up = [&] {
        if (spec.reaper) {
            ::kill(pid, kEndAll); // it ends everything, then itself
        } else {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        wait_for_child(pid, spec.kill_at_exit);
    };
    if (failure) {
        // Behind a reaper, the reaper ends by itself once the program has.
        if (!spec.reaper) ::kill(-pid, SIGKILL);
        wait_for_child(pid, spec.kill_at_exit);
        return std::unexpected(*failure);
    }

    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        give_up();
        return fail(error);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    if (spec.reaper) {
        UniqueFd copy(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
        if (copy) detail::watch_reaper(std::move(copy), std::move(watch_r));
    }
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
    forget_own(child_);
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
