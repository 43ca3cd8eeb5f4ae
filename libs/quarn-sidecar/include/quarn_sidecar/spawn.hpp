#pragma once
// Starting a sidecar process and living with it: the launch plan (program, arguments, working
// folder, added environment), the child handle that the rest of the supervisor sees (exit
// report, output-drained signal, kill requests, error-output tail), the per-sidecar log file,
// and the tasks that pump the child's output and wait for its end.
//
// Every child runs in a process group of its own beneath a reaper of ours (quarn_process), which
// adopts whatever the sidecar leaves behind: when the sidecar ends, or the Core dies or exits,
// the sidecar's group and every descendant are killed. Each child carries this Core's leftover
// mark in its environment, so that a later start can end what a Core killed together with its
// reapers left behind (leftovers.hpp). Nothing a sidecar starts outlives the Core.
#include "quarn_sidecar/runtime.hpp"
#include "quarn_sidecar/stderr_observer.hpp"
#include "quarn_sidecar/timing.hpp"

#include "quarn_async/watch.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_process {
class Process;
}

namespace quarn_sidecar::spawn {

namespace detail {
struct ErrorTail;
struct SidecarLog;
} // namespace detail

// ---- Planning ---------------------------------------------------------------------------------

struct SpawnEnv {
    std::filesystem::path plugins_root;
    // Folder of the "sidecar-<id>.log" files; absent: no log files.
    std::optional<std::filesystem::path> log_dir;
    // The Node runtime for script sidecars; absent: script sidecars are refused.
    std::optional<std::filesystem::path> node_runtime;
    // OMP_NUM_THREADS for native sidecars; called at most once per plan, from any thread.
    std::function<std::uint32_t()> thread_count;
    std::shared_ptr<stderr_observer::StderrObserverSlot> stderr_observers;
};

struct SpawnConfig {
    quarn_sdk::manifest::ExecutableSpec spec; // already resolved for the host platform
    std::string plugin_id;
    std::string version;
    std::string secret;
    std::uint16_t port = 0;
    bool cpu_fallback = false;
};

struct SpawnPlan {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // Set on top of the inherited environment; nothing is removed.
    std::vector<std::pair<std::string, std::string>> env;

    bool operator==(const SpawnPlan&) const = default;
};

class SpawnError {
public:
    // what: "id", "version", or "bin" for a program path with a ".." segment.
    struct InvalidPlugin {
        std::string what;
    };
    struct NoNodeRuntime {
        std::string bin;
    };
    struct NodeRuntimeMissing {
        std::string bin;
        std::string program;
    };
    struct Spawn {
        std::string program;
        std::error_code source;
    };
    using Variant = std::variant<InvalidPlugin, NoNodeRuntime, NodeRuntimeMissing, Spawn>;

    SpawnError(Variant value) : value_(std::move(value)) {}
    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }

    // "invalid plugin {what}", "{bin} is a Node script and no Node runtime is configured",
    // "{bin} is a Node script and the configured Node runtime {program} does not exist",
    // "failed to spawn {program}: {source}".
    std::string display() const;

private:
    Variant value_;
};

// A variable of the environment the child would inherit; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The Core process's own environment, as EnvLookup.
std::optional<std::string> process_env(std::string_view name);

// The plug-ins root joined with the id and the version, as the plug-in store names that folder,
// or InvalidPlugin naming which of the two the store refuses as a path segment (the version is
// checked first; a version ending in ".staging" is refused).
std::expected<std::filesystem::path, SpawnError>
version_dir(const std::filesystem::path& plugins_root, std::string_view plugin_id,
            std::string_view version);

std::expected<SpawnPlan, SpawnError> plan_spawn(const SpawnConfig& config, const SpawnEnv& env,
                                                const EnvLookup& lookup);

// ---- The child --------------------------------------------------------------------------------

struct ChildExit {
    std::optional<std::int64_t> code;
    std::optional<std::string> signal;

    bool operator==(const ChildExit&) const = default;
};

enum class KillSignal : std::uint8_t {
    Graceful, // SIGTERM to the process
    Force,    // SIGKILL through the process handle
};

// The exit report of a wait status; an error (waiting failed) gives neither code nor signal.
ChildExit child_exit(std::expected<int, std::error_code> wait_status);

// "SIGSEGV" and the other names of the table; "SIG" + number for the rest.
std::string signal_name(int number);

// Now in UTC as RFC 3339 with three fractional digits and "Z".
std::string now_iso();
// The same for milliseconds since the epoch.
std::string iso_of_millis(std::int64_t unix_millis);

// The exit line's rendering of an optional value: the number, the name, or "null".
std::string js(const std::optional<std::int64_t>& code);
std::string js(const std::optional<std::string>& signal);

// The handle of a started sidecar process. Copies share the process.
class SidecarChild {
public:
    std::optional<std::uint32_t> pid() const noexcept { return pid_; }

    // The exit report: at once when the process has ended, else when it does. A waiter that
    // went away without a report gives neither code nor signal. Any number may wait.
    boost::asio::awaitable<ChildExit> wait_exit() const;
    // How many callers of wait_exit are suspended now, waiting for the end.
    std::size_t exit_waiters() const { return exit_rx_.waiting(); }
    // Returns once both output pumps have ended, their task has gone, or `limit_ms` has passed.
    boost::asio::awaitable<void> after_stdio(std::uint64_t limit_ms) const;
    // The exit report if the process has ended; none while it runs.
    std::optional<ChildExit> exit_status() const;
    // The last (at most) 4096 bytes of the error output as text, invalid UTF-8 replaced.
    std::string stderr_tail() const;
    // Asks for the process to end; nothing happens once it has ended. Returns at once.
    void kill(KillSignal signal) const;

    struct Parts;
    explicit SidecarChild(Parts parts);

private:
    std::optional<std::uint32_t> pid_;
    quarn_async::WatchReceiver<std::optional<ChildExit>> exit_rx_;
    quarn_async::WatchReceiver<bool> stdio_done_rx_;
    std::shared_ptr<quarn_process::Process> process_;
    std::shared_ptr<detail::ErrorTail> tail_;
    std::shared_ptr<timing::Timing> timing_;
};

// ---- The log file -----------------------------------------------------------------------------

// One open log file, shared by the launch, the pumps and the waiter; writes are serialised.
using LogHandle = std::shared_ptr<detail::SidecarLog>;

// "sidecar-" + the id with every character other than ASCII letters, digits, ".", "-", "_"
// replaced by one "_" + ".log".
std::string log_file_name(std::string_view plugin_id);

// Creates the folder (and its parents) and opens the plug-in's log for appending (created with
// 0666 less the umask, never truncated, never through a symbolic link and only when it is a
// regular file); none, after the warning "sidecar log could not be opened" whose "error" says
// why, when either fails.
boost::asio::awaitable<LogHandle> open_log(std::filesystem::path log_dir, std::string plugin_id,
                                           log::Log log = {});

// Writes the whole text under the log's lock; errors are ignored; no handle: nothing.
boost::asio::awaitable<void> append(LogHandle log, std::string text);

// The launch line: "\n=== launch {ts} :: {bin} {args joined by spaces} (port {port})" then
// " [cpu fallback]" when set, then " ===\n".
std::string launch_line(std::string_view ts, std::string_view bin,
                        const std::vector<std::string>& args, std::uint16_t port,
                        bool cpu_fallback);

// "=== exit code={code} signal={signal} @ {ts} ===\n".
std::string exit_line(const ChildExit& exit, std::string_view ts);

// Plans, starts the process (empty standard input, piped output, own process group), opens the
// log and writes the launch line, then starts the output pumps, the observer and the waiter.
boost::asio::awaitable<std::expected<SidecarChild, SpawnError>>
spawn_sidecar(SpawnConfig config, SpawnEnv env, Runtime runtime);

} // namespace quarn_sidecar::spawn
