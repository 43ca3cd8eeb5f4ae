#include "quarn_plugins/stdio/spawn.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/stdio/entry.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/fd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
            if (!quarn_json::utf8::is_continuation(static_cast<unsigned char>(c))) {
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

Child::Child(std::shared_ptr<quarn_process::Process> process, int stdin_fd, int stdout_fd,
             Tail tail)
    : process_(std::move(process)), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd),
      tail_(std::move(tail)) {}

Child::~Child() {
    kill();
    stdin_fd_ = {};
    stdout_fd_ = {};
    reap();
}

pid_t Child::pid() const noexcept {
    return process_->pid();
}

int Child::take_stdin() noexcept {
    return stdin_fd_.release();
}
int Child::take_stdout() noexcept {
    return stdout_fd_.release();
}

bool Child::kill() noexcept {
    return process_->kill();
}

void Child::reap() noexcept {
    (void)process_->reap();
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

    quarn_process::Spec spec;
    spec.program = program;
    spec.args = plugin.manifest.args;
    std::vector<std::string> env;
    for (const char* name : kPassedEnvironment) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    spec.env = std::move(env);
    spec.cwd = plugin.dir;

    // A socket as standard input, so writes to a dead child give EPIPE, never SIGPIPE.
    int in_pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
        return std::unexpected(StdioError::spawn(program.string(), errno_text(errno)));
    quarn_storage::UniqueFd ours(in_pair[0]), theirs(in_pair[1]);
    spec.in = quarn_process::Stdio::from(theirs.get());
    spec.out = quarn_process::Stdio::pipe();
    spec.err = quarn_process::Stdio::pipe();
    auto launched = quarn_process::launch(spec);
    theirs.close();
    if (!launched)
        return std::unexpected(
            StdioError::spawn(program.string(), errno_text(launched.error().error.value())));

    Tail tail;
    auto child = std::make_unique<Child>(std::move(launched->process), ours.release(),
                                         launched->out.release(), tail);
    asio::posix::stream_descriptor err_stream(executor, launched->err.release());
    asio::co_spawn(executor, read_tail(tail.state(), std::move(err_stream)), asio::detached);
    return child;
}

} // namespace quarn_plugins::stdio::spawn
