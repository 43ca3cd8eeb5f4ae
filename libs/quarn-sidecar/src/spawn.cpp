// The child handle, the log file, the output pumps, the waiter and spawn_sidecar.
#include "quarn_sidecar/spawn.hpp"
#include "quarn_sidecar/manifest.hpp"
#include "race.hpp"

#include "process.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/log_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <span>

#include <fmt/format.h>

namespace quarn_sidecar::spawn {

namespace asio = boost::asio;

namespace detail {

inline constexpr std::size_t kTailBytes = 4096;
inline constexpr std::size_t kPumpBuffer = 8192;

struct ErrorTail {
    std::mutex mutex;
    std::string bytes; // guarded by mutex; at most kTailBytes

    void add(std::string_view chunk) {
        std::lock_guard lock(mutex);
        if (chunk.size() >= kTailBytes) {
            bytes.assign(chunk.substr(chunk.size() - kTailBytes));
            return;
        }
        bytes.append(chunk);
        if (bytes.size() > kTailBytes) bytes.erase(0, bytes.size() - kTailBytes);
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return quarn_storage::utf8::lossy(bytes);
    }
};

struct SidecarLog {
    explicit SidecarLog(quarn_storage::UniqueFd file) : fd(std::move(file)) {}
    quarn_storage::UniqueFd fd;
    quarn_async::AsyncMutex lock;
};

} // namespace detail

struct SidecarChild::Parts {
    std::optional<std::uint32_t> pid;
    quarn_async::WatchReceiver<std::optional<ChildExit>> exit_rx;
    quarn_async::WatchReceiver<bool> stdio_done_rx;
    std::shared_ptr<quarn_process::Process> process;
    std::shared_ptr<detail::ErrorTail> tail;
    std::shared_ptr<timing::Timing> timing;
};

namespace {

using ExitCell = quarn_async::Watch<std::optional<ChildExit>>;
using DrainedCell = quarn_async::Watch<bool>;

// Copies one output stream into the log (and for the error stream, into the tail and the
// observer's line feed) until it ends.
asio::awaitable<void> pump(quarn_storage::UniqueFd source, LogHandle log,
                           std::shared_ptr<detail::ErrorTail> tail,
                           std::optional<stderr_observer::LineFeed> feed) {
    try {
        // The stream owns a duplicate; the original closes at once.
        const int owned = ::fcntl(source.get(), F_DUPFD_CLOEXEC, 3);
        source.close();
        if (owned < 0) throw std::system_error(errno, std::system_category());
        asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, owned);
        std::array<char, detail::kPumpBuffer> buffer{};
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await stream.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (n > 0) {
                const std::string_view chunk(buffer.data(), n);
                if (feed) feed->push(chunk);
                if (tail) tail->add(chunk);
                if (log) {
                    std::string copy(chunk);
                    co_await append(log, std::move(copy));
                }
            }
            if (ec) break; // end of stream or a read error: both end the pump
        }
    } catch (...) {
        // Never let a pump failure escape into the run time.
    }
    if (feed) std::move(*feed).finish();
}

asio::awaitable<void> drain(quarn_storage::UniqueFd out, quarn_storage::UniqueFd err, LogHandle log,
                            std::shared_ptr<detail::ErrorTail> tail,
                            std::optional<stderr_observer::LineFeed> feed,
                            std::unique_ptr<DrainedCell> drained) {
    try {
        auto out_pump = pump(std::move(out), log, nullptr, std::nullopt);
        auto err_pump = pump(std::move(err), log, std::move(tail), std::move(feed));
        co_await quarn_sidecar::detail::join(std::move(out_pump), std::move(err_pump));
    } catch (...) {
    }
    drained->set(true);
}

// Kills and reaps the process if the waiter goes away before it has ended (the run time
// shutting down): the waiter owns the process.
struct Owner {
    std::shared_ptr<quarn_process::Process> process;
    ~Owner() {
        if (process) process->kill_and_reap();
    }
};

asio::awaitable<void> waiter(std::shared_ptr<quarn_process::Process> process,
                             std::unique_ptr<ExitCell> exit_cell, LogHandle log) {
    Owner owner{process};
    std::expected<int, std::error_code> status = std::unexpected(std::error_code());
    {
        const int watched = ::fcntl(process->pidfd(), F_DUPFD_CLOEXEC, 3);
        boost::system::error_code ec;
        if (watched >= 0) {
            asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, watched);
            co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
        }
        if (watched >= 0 && !ec) {
            status = process->reap(); // ended: returns at once
        } else {
            auto wait = [process] { return process->reap(); };
            status = co_await quarn_async::run_blocking(std::move(wait));
        }
    }
    const ChildExit exit = child_exit(status);
    std::string line = exit_line(exit, now_iso());
    co_await append(log, std::move(line));
    exit_cell->set(exit);
    owner.process.reset();
    process.reset();
    log.reset();
    exit_cell.reset();
}

const char* known_signal(int number) {
    switch (number) {
    case 1:
        return "SIGHUP";
    case 2:
        return "SIGINT";
    case 3:
        return "SIGQUIT";
    case 4:
        return "SIGILL";
    case 5:
        return "SIGTRAP";
    case 6:
        return "SIGABRT";
    case 7:
        return "SIGBUS";
    case 8:
        return "SIGFPE";
    case 9:
        return "SIGKILL";
    case 10:
        return "SIGUSR1";
    case 11:
        return "SIGSEGV";
    case 12:
        return "SIGUSR2";
    case 13:
        return "SIGPIPE";
    case 14:
        return "SIGALRM";
    case 15:
        return "SIGTERM";
    case 24:
        return "SIGXCPU";
    case 25:
        return "SIGXFSZ";
    case 31:
        return "SIGSYS";
    default:
        return nullptr;
    }
}

} // namespace

ChildExit child_exit(std::expected<int, std::error_code> wait_status) {
    if (!wait_status) return {};
    const int s = *wait_status;
    const int t = s & 0x7f;
    if (t == 0) return {(s >> 8) & 0xff, std::nullopt};
    if (t == 0x7f) return {};
    return {std::nullopt, signal_name(t)};
}

std::string signal_name(int number) {
    if (const char* name = known_signal(number)) return name;
    return "SIG" + std::to_string(number);
}

std::string iso_of_millis(std::int64_t unix_millis) {
    std::int64_t seconds = unix_millis / 1000;
    std::int64_t millis = unix_millis % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string now_iso() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return iso_of_millis(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string js(const std::optional<std::int64_t>& code) {
    return code ? std::to_string(*code) : "null";
}

std::string js(const std::optional<std::string>& signal) {
    return signal ? *signal : "null";
}

// ---- SidecarChild -----------------------------------------------------------------------------

SidecarChild::SidecarChild(Parts parts)
    : pid_(parts.pid), exit_rx_(std::move(parts.exit_rx)),
      stdio_done_rx_(std::move(parts.stdio_done_rx)), process_(std::move(parts.process)),
      tail_(std::move(parts.tail)), timing_(std::move(parts.timing)) {}

asio::awaitable<ChildExit> SidecarChild::wait_exit() const {
    auto rx = exit_rx_; // a cursor of this caller's own
    if (auto now = rx.get()) co_return *now;
    auto ended =
        co_await rx.wait_for([](const std::optional<ChildExit>& v) { return v.has_value(); });
    if (ended) co_return **ended;
    if (auto last = rx.get()) co_return *last;
    co_return ChildExit{};
}

asio::awaitable<void> SidecarChild::after_stdio(std::uint64_t limit_ms) const {
    auto rx = stdio_done_rx_;
    if (rx.get()) co_return;
    auto done = rx.wait_for([](bool v) { return v; });
    auto limit = timing_->sleep(timing::Millis(limit_ms));
    co_await quarn_sidecar::detail::race(std::move(done), std::move(limit));
}

std::optional<ChildExit> SidecarChild::exit_status() const {
    return exit_rx_.get();
}

std::string SidecarChild::stderr_tail() const {
    return tail_->text();
}

void SidecarChild::kill(KillSignal signal) const {
    process_->signal(signal == KillSignal::Graceful ? SIGTERM : SIGKILL);
}

// ---- The log file -----------------------------------------------------------------------------

std::string log_file_name(std::string_view plugin_id) {
    std::string name = "sidecar-";
    for (std::size_t i = 0; i < plugin_id.size();) {
        const unsigned char c = static_cast<unsigned char>(plugin_id[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (keep) {
            name.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        name.push_back('_');
        // One "_" per character: skip the continuation bytes of a multi-byte one.
        i += quarn_json::utf8::lenient_length(plugin_id, i);
    }
    return name + ".log";
}

asio::awaitable<LogHandle> open_log(std::filesystem::path log_dir, std::string plugin_id,
                                    log::Log log) {
    auto open = [log_dir, plugin_id]() -> std::expected<quarn_storage::UniqueFd, std::string> {
        std::error_code ec;
        std::filesystem::create_directories(log_dir, ec);
        if (ec) return std::unexpected(ec.message());
        auto fd = quarn_storage::log_file::open_append(log_dir / log_file_name(plugin_id));
        if (!fd) return std::unexpected(fd.error().display());
        return std::move(*fd);
    };
    auto opened = co_await quarn_async::run_blocking(std::move(open));
    if (!opened) {
        log.warn("quarn_sidecar::spawn", "sidecar log could not be opened",
                 {{"id", quarn_json::Value(boost::json::string_view(plugin_id))},
                  {"error", quarn_json::Value(boost::json::string_view(opened.error()))}});
        co_return nullptr;
    }
    co_return std::make_shared<detail::SidecarLog>(std::move(*opened));
}

asio::awaitable<void> append(LogHandle log, std::string text) {
    if (!log) co_return;
    auto guard = co_await log->lock.lock();
    const int fd = log->fd.get();
    auto write = [fd, text = std::move(text)] {
        (void)quarn_storage::write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
    };
    co_await quarn_async::run_blocking(std::move(write));
}

std::string launch_line(std::string_view ts, std::string_view bin,
                        const std::vector<std::string>& args, std::uint16_t port,
                        bool cpu_fallback) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined.push_back(' ');
        joined += args[i];
    }
    return fmt::format("\n=== launch {} :: {} {} (port {}){} ===\n", ts, bin, joined, port,
                       cpu_fallback ? " [cpu fallback]" : "");
}

std::string exit_line(const ChildExit& exit, std::string_view ts) {
    return fmt::format("=== exit code={} signal={} @ {} ===\n", js(exit.code), js(exit.signal), ts);
}

// ---- spawn_sidecar ----------------------------------------------------------------------------

asio::awaitable<std::expected<SidecarChild, SpawnError>>
spawn_sidecar(SpawnConfig config, SpawnEnv env, Runtime runtime) {
    auto plan = plan_spawn(config, env, process_env);
    if (!plan) co_return std::unexpected(std::move(plan.error()));

    const std::string program_text = quarn_storage::utf8::lossy(plan->program.native());
    std::vector<std::string> args = plan->args;
    auto started = co_await detail::start_process(*plan);
    if (!started) {
        const auto& failure = started.error();
        if (manifest::is_node_script(config.spec.bin) &&
            failure.stage == detail::StartFailure::Stage::Exec &&
            failure.error == std::errc::no_such_file_or_directory) {
            co_return std::unexpected(
                SpawnError(SpawnError::NodeRuntimeMissing{config.spec.bin, program_text}));
        }
        co_return std::unexpected(SpawnError(SpawnError::Spawn{program_text, failure.error}));
    }

    LogHandle log;
    if (env.log_dir) log = co_await open_log(*env.log_dir, config.plugin_id, runtime.log);
    std::string line =
        launch_line(now_iso(), config.spec.bin, args, config.port, config.cpu_fallback);
    co_await append(log, std::move(line));

    auto tail = std::make_shared<detail::ErrorTail>();
    std::optional<stderr_observer::LineFeed> feed;
    if (env.stderr_observers) {
        if (auto observer = env.stderr_observers->observer_for(config.plugin_id))
            feed = stderr_observer::LineFeed::start(config.plugin_id, std::move(*observer),
                                                    runtime.log);
    }

    auto drained = std::make_unique<DrainedCell>(false);
    auto exit_cell = std::make_unique<ExitCell>(std::nullopt);
    SidecarChild::Parts parts{
        static_cast<std::uint32_t>(started->process->pid()),
        exit_cell->subscribe(),
        drained->subscribe(),
        started->process,
        tail,
        runtime.timing,
    };

    asio::co_spawn(runtime.executor,
                   drain(std::move(started->out), std::move(started->err), log, tail,
                         std::move(feed), std::move(drained)),
                   asio::detached);
    asio::co_spawn(runtime.executor, waiter(started->process, std::move(exit_cell), log),
                   asio::detached);
    co_return SidecarChild(std::move(parts));
}

} // namespace quarn_sidecar::spawn
