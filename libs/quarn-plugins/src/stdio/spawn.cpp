#include "quarn_plugins/stdio/spawn.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/stdio/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarn_plugins::stdio::spawn {

struct Tail::State {
    mutable std::mutex mutex;
    std::deque<std::string> lines;
    bool done = false;
    quarn_async::Notify ended;
};

namespace {

namespace asio = boost::asio;
using error::StdioError;

std::string errno_text(int e) {
    return std::error_code(e, std::system_category()).message();
}

// One standard-error line being read: its first characters kept (one more than the cut, so a
// final carriage return can be told apart), the rest only checked, so a line without end costs
// bounded memory.
struct LineAssembler {
    std::string kept;
    std::size_t kept_chars = 0;
    bool full = false;
    bool any = false;
    char last = 0;
    quarn_json::utf8::Stream utf8;

    void feed(std::string_view bytes) {
        if (bytes.empty()) return;
        any = true;
        utf8.feed(bytes);
        last = bytes.back();
        for (char c : bytes) {
            if (full) break;
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                if (kept_chars == kTailLineChars + 1) {
                    full = true;
                    break;
                }
                ++kept_chars;
            }
            kept.push_back(c);
        }
    }
    bool valid() const { return !utf8.invalid() && utf8.at_boundary(); }

    std::string finish() {
        std::string line = std::move(kept);
        if (!full && last == '\r' && !line.empty() && line.back() == '\r') line.pop_back();
        std::string cut(quarn_json::utf8::prefix_scalars(line, kTailLineChars));
        *this = LineAssembler{};
        return cut;
    }
};

void push_line(Tail::State& state, std::string line) {
    std::lock_guard lock(state.mutex);
    if (state.lines.size() == kTailLines) state.lines.pop_front();
    state.lines.push_back(std::move(line));
}

asio::awaitable<void> read_tail(std::shared_ptr<Tail::State> state,
                                asio::posix::stream_descriptor err) {
    LineAssembler line;
    std::string buf(kPipeBuffer, '\0');
    try {
        for (;;) {
            boost::system::error_code ec;
            auto read = err.async_read_some(asio::buffer(buf),
                                            asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(read);
            if (ec) {
                if (ec == asio::error::eof && line.any && line.valid())
                    push_line(*state, line.finish());
                break;
            }
            std::string_view chunk(buf.data(), n);
            bool stop = false;
            while (!chunk.empty()) {
                const std::size_t lf = chunk.find('\n');
                line.feed(chunk.substr(0, lf));
                if (lf == std::string_view::npos) break;
                if (!line.valid()) {
                    stop = true;
                    break;
                }
                push_line(*state, line.finish());
                chunk.remove_prefix(lf + 1);
            }
            if (stop || line.utf8.invalid()) break;
        }
    } catch (const std::exception&) {
        // Cancelled with its run time: the lines held so far stay.
    }
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
    }
    state->ended.notify_all();
}

struct Pipe {
    int r = -1;
    int w = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether `inner` lies in `outer`, component by component.
bool inside(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

} // namespace

Tail::Tail() : state_(std::make_shared<State>()) {}

std::string Tail::text() const {
    std::lock_guard lock(state_->mutex);
    std::string out;
    for (const auto& l : state_->lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

bool Tail::done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

boost::asio::awaitable<void> Tail::wait_done(std::chrono::milliseconds limit) const {
    using namespace asio::experimental::awaitable_operators;
    const std::shared_ptr<State> state = state_;
    const std::uint64_t seen = state->ended.epoch();
    if (done()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto ended = state->ended.wait_after(seen);
    auto expiry = timer.async_wait(asio::use_awaitable);
    co_await (std::move(ended) || std::move(expiry));
}

Child::Child(pid_t pid, int stdin_fd, int stdout_fd, Tail tail)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), tail_(std::move(tail)) {}

Child::~Child() {
    kill();
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    reap();
}

int Child::take_stdin() noexcept {
    return std::exchange(stdin_fd_, -1);
}
int Child::take_stdout() noexcept {
    return std::exchange(stdout_fd_, -1);
}

bool Child::kill() noexcept {
    if (reaped_) return false;
    if (::kill(-pid_, SIGKILL) == 0) return true;
    return ::kill(pid_, SIGKILL) == 0;
}

void Child::reap() noexcept {
    if (reaped_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

std::expected<std::unique_ptr<Child>, StdioError> spawn_child(const discover::Discovered& plugin,
                                                              asio::any_io_executor executor) {
    const std::string& entry_text = plugin.manifest.entry;
    if (entry::check_entry(entry_text))
        return std::unexpected(StdioError::entry_outside(entry_text));
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(plugin.dir, ec);
    if (ec) return std::unexpected(StdioError::io(ec.message()));
    const std::filesystem::path program = std::filesystem::canonical(plugin.dir / entry_text, ec);
    if (ec) return std::unexpected(StdioError::spawn(entry_text, ec.message()));
    if (!inside(folder, program)) return std::unexpected(StdioError::entry_outside(entry_text));

    // Everything the child needs is prepared here: after fork it may only make system calls.
    std::vector<std::string> argv_text{program.string()};
    for (const auto& a : plugin.manifest.args)
        argv_text.push_back(a);
    std::vector<std::string> env_text;
    for (const char* name : kPassedEnvironment) {
        if (const char* v = std::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = plugin.dir.string();

    int in_pair[2] = {-1, -1}; // a socket, so writes to a dead child give EPIPE, never SIGPIPE
    Pipe out, err, status;
    auto close_all = [&] {
        close_fd(in_pair[0]);
        close_fd(in_pair[1]);
        close_fd(out.r), close_fd(out.w), close_fd(err.r), close_fd(err.w);
        close_fd(status.r), close_fd(status.w);
    };
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0 ||
        ::pipe2(fds, O_CLOEXEC) != 0 || (out = {fds[0], fds[1]}, ::pipe2(fds, O_CLOEXEC) != 0) ||
        (err = {fds[0], fds[1]}, ::pipe2(fds, O_CLOEXEC) != 0)) {
        const int e = errno;
        close_all();
        return std::unexpected(StdioError::spawn(program.string(), errno_text(e)));
    }
    status = {fds[0], fds[1]};

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        close_all();
        return std::unexpected(StdioError::spawn(program.string(), errno_text(e)));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in_pair[1], 0);
        ::dup2(out.w, 1);
        ::dup2(err.w, 2);
        // Nothing else of the Core's is inherited.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        ::fcntl(status.w, F_SETFD, FD_CLOEXEC);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(cwd.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
        const int e = errno;
        (void)!::write(status.w, &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also from here, whichever runs first
    close_fd(in_pair[1]);
    close_fd(out.w);
    close_fd(err.w);
    close_fd(status.w);
    int exec_errno = 0;
    ssize_t got;
    while ((got = ::read(status.r, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close_fd(status.r);
    Tail tail;
    if (got > 0) {
        close_all();
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(StdioError::spawn(program.string(), errno_text(exec_errno)));
    }
    auto child = std::make_unique<Child>(pid, in_pair[0], out.r, tail);
    in_pair[0] = -1;
    out.r = -1;
    asio::posix::stream_descriptor err_stream(executor, err.r);
    err.r = -1;
    asio::co_spawn(executor, read_tail(tail.state(), std::move(err_stream)), asio::detached);
    return child;
}

} // namespace quarn_plugins::stdio::spawn
