#include "vexlo_shell/exit_watch.hpp"

#include "vexlo_shell/threads.hpp"

#include "quarn_storage/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace vexlo_shell::exit_watch {
namespace {

// The pipe the handler writes each signal's number to; the watch's thread reads it.
int g_signals[2] = {-1, -1};

void on_signal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto n = ::write(g_signals[1], &number, 1);
    errno = saved;
}

// Never destroyed: the watch's thread may still read it while the process runs its exit.
struct State {
    std::mutex mutex;
    std::string slug;
    std::chrono::milliseconds grace{kGrace};
    Ask ask;
    bool armed = false;
};

State& state() {
    static auto* s = new State;
    return *s;
}

const char* signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// The last word, written only when standard error can take it now: a full pipe there may be
// what holds the orderly stop.
[[noreturn]] void end_now(const std::string& slug, std::chrono::milliseconds grace, int signal,
                          bool second) {
    const std::string line =
        second ? slug + ": exit: a second " + signal_name(signal) + "; ending now\n"
               : slug + ": exit: the orderly stop did not end within " +
                     std::to_string(grace.count()) + " ms of " + signal_name(signal) +
                     "; ending now\n";
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) [[maybe_unused]]
        const auto n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(128 + signal);
}

int read_signal(int fd) {
    unsigned char number = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &number, 1);
        if (n == 1) return number;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

void watch() {
    const int first = read_signal(g_signals[0]);
    if (first < 0) return;
    Ask ask;
    std::string slug;
    std::chrono::milliseconds grace;
    {
        std::lock_guard lock(state().mutex);
        ask = state().ask;
        slug = state().slug;
        grace = state().grace;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // On a thread of its own, so that an ask that waits after all cannot hold the deadline.
    if (ask && threads::spawn_detached("exit-ask", [ask, first] { ask(first); })) ask(first);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) end_now(slug, grace, first, false);
        pollfd more{g_signals[0], POLLIN, 0};
        const int ready = ::poll(&more, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 1 && read_signal(g_signals[0]) >= 0) end_now(slug, grace, first, true);
        if (ready < 0) end_now(slug, grace, first, false);
    }
}

std::error_code os_error(int number) {
    return {number, std::system_category()};
}

} // namespace

std::error_code arm(std::string slug, std::chrono::milliseconds grace, Ask ask) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.slug = std::move(slug);
    s.grace = grace;
    s.ask = std::move(ask);
    if (s.armed) return {};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
    quarn_storage::UniqueFd read_end(ends[0]), write_end(ends[1]);
    // The handler never waits: a signal past what the pipe holds is one the watch has seen.
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return os_error(errno);
    g_signals[0] = read_end.get();
    g_signals[1] = write_end.get();
    if (auto ec = threads::spawn_detached("exit-watch", watch)) {
        g_signals[0] = g_signals[1] = -1;
        return ec;
    }
    (void)read_end.release(); // the pipe is the process's from here on
    (void)write_end.release();
    // A handler, not a blocked mask and sigwait: threads that libraries start before this one
    // (the web engine's) keep every signal open, and the signal would end the process there
    // without a word.
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT})
        if (::sigaction(signal, &action, nullptr) != 0) return os_error(errno);
    s.armed = true;
    return {};
}

void forget_ask() {
    std::lock_guard lock(state().mutex);
    state().ask = nullptr;
}

} // namespace vexlo_shell::exit_watch
