#include "process.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace quarn_sidecar::spawn::detail {
namespace {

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

// ---- Children still alive, killed at exit -----------------------------------------------------

// Forks happen under the lock and register the child before it is released, and the exit
// handler closes the list for good: so no child can slip past the handler, and no sidecar is
// started (a crash watch relaunching the ones the handler killed) once the process is exiting.
struct LiveChildren {
    std::mutex mutex;
    std::set<pid_t> pids; // guarded by mutex
    bool closed = false;  // the process is exiting; guarded by mutex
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
    for (pid_t pid : live.pids) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

// ---- The spawner thread -----------------------------------------------------------------------

// One thread that lives as long as the process: the parent-death signal follows the thread that
// forked, so children must not be forked from threads that may end earlier. Work reaches it
// through run_blocking, so a shutdown that waits for the blocking work also waits for a spawn.
boost::asio::thread_pool& spawner() {
    static boost::asio::thread_pool* const pool = [] {
        auto* made = new boost::asio::thread_pool(1); // never destroyed
        boost::asio::post(*made, [] { ::pthread_setname_np(::pthread_self(), "sidecar-spawner"); });
        return made;
    }();
    return *pool;
}

// ---- fork and exec ----------------------------------------------------------------------------

struct ChildReport {
    StartFailure::Stage stage;
    int error;
};

[[noreturn]] void child_fail(int report_fd, StartFailure::Stage stage) {
    const ChildReport report{stage, errno};
    [[maybe_unused]] ssize_t written = ::write(report_fd, &report, sizeof report);
    ::_exit(127);
}

// A descriptor moved onto `target` (0, 1 or 2) loses close-on-exec; dup2 onto itself would keep
// it, so that case clears the flag by hand.
bool place_fd(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Resolves a program named without a slash through PATH, as a shell would.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return program; // exec fails with "not found"
}

std::vector<std::string> child_environment(const SpawnPlan& plan) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : plan.env)
            if (n == name) replaced = true;
        if (!replaced) entries.emplace_back(entry);
    }
    // A name given twice keeps its last value, as successive assignments would.
    for (std::size_t i = 0; i < plan.env.size(); ++i) {
        bool overridden = false;
        for (std::size_t j = i + 1; j < plan.env.size(); ++j)
            if (plan.env[j].first == plan.env[i].first) overridden = true;
        if (!overridden) entries.push_back(plan.env[i].first + "=" + plan.env[i].second);
    }
    return entries;
}

std::expected<StartedProcess, StartFailure> start_blocking(const SpawnPlan& plan) {
    using Stage = StartFailure::Stage;
    const auto fail = [](int number) {
        return std::unexpected(StartFailure{Stage::Prepare, os_error(number)});
    };

    const std::string program = resolve_program(plan.program.string());
    const std::string cwd = plan.cwd.string();
    std::vector<std::string> args_text;
    args_text.push_back(plan.program.string());
    for (const auto& a : plan.args)
        args_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(plan);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    quarn_storage::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull) return fail(errno);
    int out[2];
    int err[2];
    int report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
    quarn_storage::UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno);
    quarn_storage::UniqueFd err_r(err[0]), err_w(err[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
    quarn_storage::UniqueFd report_r(report[0]), report_w(report[1]);

    LiveChildren& live = live_children();
    std::unique_lock live_lock(live.mutex);
    if (live.closed) return fail(ECANCELED);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        // In the child: async-signal-safe calls only.
        const int rfd = report_w.get();
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rfd, Stage::Prepare);
        if (::getppid() != parent) ::_exit(127); // the Core is already gone
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s)
            ::sigaction(s, &dfl, nullptr);
        if (!place_fd(devnull.get(), 0) || !place_fd(out_w.get(), 1) || !place_fd(err_w.get(), 2))
            child_fail(rfd, Stage::Prepare);
        if (::chdir(cwd.c_str()) != 0) child_fail(rfd, Stage::Chdir);
        // Descriptors the Core opened without close-on-exec must not leak into a sidecar.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(program.c_str(), argv.data(), envp.data());
        child_fail(rfd, Stage::Exec);
    }

    ::setpgid(pid, pid); // also from here, so the group exists before anyone signals it
    live.pids.insert(pid);
    live_lock.unlock();
    // Until a process handle owns it, a child that must be given up is killed and reaped here.
    const auto forget = [&live, pid] {
        std::lock_guard lock(live.mutex);
        live.pids.erase(pid);
    };
    report_w.close();
    out_w.close();
    err_w.close();
    ChildReport child_report{};
    std::size_t got = 0;
    while (got < sizeof child_report) {
        const ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&child_report) + got,
                                 sizeof child_report - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (got == sizeof child_report) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        forget();
        return std::unexpected(StartFailure{child_report.stage, os_error(child_report.error)});
    }

    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        forget();
        return fail(error);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    StartedProcess started;
    started.process = std::make_shared<ProcessCore>(pid, quarn_storage::UniqueFd(pidfd));
    started.out = std::move(out_r);
    started.err = std::move(err_r);
    return started;
}

} // namespace

// The child is already in the list of live children (put there by the fork).
ProcessCore::ProcessCore(pid_t pid, quarn_storage::UniqueFd pidfd)
    : pid_(pid), pidfd_(std::move(pidfd)) {}

ProcessCore::~ProcessCore() {
    kill_and_reap();
}

bool ProcessCore::ended_locked() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true; // cannot ask: treat as ended, the waiter decides
    return info.si_pid != 0;
}

bool ProcessCore::signal(int number) {
    std::lock_guard lock(mutex_);
    if (reaped_ || ended_locked()) return false;
    return pidfd_send_signal(pidfd_.get(), number) == 0;
}

std::expected<int, std::error_code> ProcessCore::reap() {
    std::lock_guard lock(mutex_);
    if (reaped_) return std::unexpected(os_error(ECHILD));
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t got = -1;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int error = errno;
    reaped_ = true;
    {
        LiveChildren& live = live_children();
        std::lock_guard live_lock(live.mutex);
        live.pids.erase(pid_);
    }
    if (got != pid_) return std::unexpected(os_error(error));
    return status;
}

void ProcessCore::kill_and_reap() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        pidfd_send_signal(pidfd_.get(), SIGKILL);
    }
    (void)reap();
}

boost::asio::awaitable<std::expected<StartedProcess, StartFailure>> start_process(SpawnPlan plan) {
    // A result nobody waits for any more is dropped, and its process handle kills the child.
    auto start = [plan = std::move(plan)] { return start_blocking(plan); };
    co_return co_await quarn_async::run_blocking(spawner().get_executor(), std::move(start));
}

} // namespace quarn_sidecar::spawn::detail
