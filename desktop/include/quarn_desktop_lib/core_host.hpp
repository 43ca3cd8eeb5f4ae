#pragma once
// The Core inside the desktop program: its configuration, the composition that starts it, the
// running Core the shell keeps, the boot gate that holds the engines back until the first page
// load, the start-up marks, the agent endpoint file and the bounded shutdown.
//
// The Core's front door (log, registry, event bus, loopback server, agent token) is the real
// quarn-core. The composition reaches the Core host through `host::CoreHost`; its production
// form (`host::runtime_host`) builds the real engine runtime of quarn-host, registers its
// channels and serves the media routes over the track library. The service bundle and gestures,
// the feature channels and the pairing library are not in the tree yet: that host starts no LAN
// pairing.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/core_stop.hpp"

#include "quarn_core/agent_token.hpp"
#include "quarn_core/crash.hpp"
#include "quarn_core/events.hpp"
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/server.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_storage::logger {
class Logger;
}
namespace quarn_storage::secrets {
class SecretStore;
}

namespace quarn_desktop_lib::vexlo_manifest {
class Protocol;
}

namespace quarn_desktop_lib::node_runtime {
enum class Source { Env, Path };
}

namespace quarn_desktop_lib::core_host {

namespace marks {
// "<slug>: startup: <phase> +<ms> ms" on standard error (after the anchor line of the first
// mark); kept until `flush` writes them to the Core log, logged directly afterwards.
void mark(std::string_view phase);
void flush();
namespace testing {
void reset();
struct Kept {
    std::vector<std::pair<std::string, double>> entries;
    bool flushed = false;
};
Kept kept();
// The mark line as written to standard error.
std::string line(std::string_view phase, double ms);
// The anchor's wall-clock milliseconds for a time since the epoch (0 before the epoch).
std::uint64_t epoch_ms(std::chrono::system_clock::duration since_epoch);
} // namespace testing
} // namespace marks

struct CoreConfig;

namespace host {

// The Core host's engine runtime: built (not booted) at start, booted behind the gate, wound
// down at exit. Copies of the handle share it.
class EngineRuntime {
public:
    virtual ~EngineRuntime() = default;
    virtual boost::asio::awaitable<void> boot() = 0;
    virtual boost::asio::awaitable<void> shutdown() = 0;
    // Ends at once whatever the shutdown left running (its bounded wait ran out).
    virtual void kill_now() {}
};

// The Core's gesture service, kept until exit.
class Gestures {
public:
    virtual ~Gestures() = default;
};

// The sibling-application setup of a launch (manifest, icons, prompts), handed to the Core host.
// No launch prepares one until the sibling protocol is in the tree.
class VexloSetup {
public:
    virtual ~VexloSetup() = default;
};

// What the Core host is built with: the data folder, the program's name and version, the Core log,
// the secret store, the Node runtime for Node-script sidecars (none: they are refused), the sibling
// setup and the run time the Core runs on.
struct HostOptions {
    std::filesystem::path data_dir;
    std::string product_name;
    std::string app_version;
    std::shared_ptr<quarn_storage::logger::Logger> logger;
    std::shared_ptr<quarn_storage::secrets::SecretStore> secrets;
    std::optional<std::filesystem::path> node_runtime;
    std::optional<std::string> node_version; // as the runtime reported it; none when unknown
    std::shared_ptr<const VexloSetup> vexlo;
    boost::asio::any_io_executor executor;
};

// The pieces of the Core that the composition takes from the Core host and the pairing
// library, in the order it uses them. Each failure is a display text that ends the start.
class CoreHost {
public:
    virtual ~CoreHost() = default;
    virtual std::expected<std::shared_ptr<EngineRuntime>, std::string>
    build_engines(const HostOptions& options, quarn_core::events::EventBus bus) = 0;
    // The service bundle over the engines and the Core log, and the gesture service made from it.
    virtual std::expected<std::shared_ptr<Gestures>, std::string>
    build_services(const std::filesystem::path& data_dir, quarn_core::events::EventBus bus,
                   const std::shared_ptr<EngineRuntime>& engines,
                   const std::shared_ptr<quarn_storage::logger::Logger>& logger) = 0;
    // Every channel of the Core, in its fixed order.
    virtual std::expected<void, quarn_core::registry::RegistryError>
    register_channels(quarn_core::registry::Registry& registry) = 0;
    virtual std::shared_ptr<quarn_core::server::MediaRoutes> media_routes() = 0;
    // The LAN pairing library that the start of LAN pairing opens its service and listener
    // with; none while that library is not in this build.
    virtual std::shared_ptr<quarn_core::pair_lan::PairingBackend> pairing_backend() = 0;
};

using HostFactory = std::function<std::unique_ptr<CoreHost>()>;

// The production host: the engine runtime of quarn-host, booted behind the boot gate, its
// "engine:doctor" channel, and the media routes over its track library. A runtime that cannot be
// built is logged ("engine runtime could not be built", with its display text) and ends the Core
// start with that text.
std::unique_ptr<CoreHost> runtime_host();

// A host with nothing to boot or stop, no channel, no media and no LAN pairing (tests, and the
// service bundle until the real one exists).
std::unique_ptr<CoreHost> idle_host();

} // namespace host

struct CoreConfig {
    std::filesystem::path profile_dir;
    std::string session_token;
    std::string product_name;
    std::string app_version;
    std::variant<std::pair<std::filesystem::path, node_runtime::Source>, std::string> node;
    std::shared_ptr<const host::VexloSetup> vexlo_setup;
    host::HostFactory host; // the Core host's pieces; `runtime_host` unless a test injects its own
};

namespace pair_glue {

// LAN pairing at Core start, when "pairing/lan.json" turns it on: the started listener, or none
// when it is off or could not start (then an error event says why). Never fails the start. No
// backend: a start that gets as far as opening the pairing service fails with
// `kNoPairingLibrary`.
boost::asio::awaitable<std::shared_ptr<quarn_core::pair_lan::PairLan>>
start(std::filesystem::path profile_dir, std::shared_ptr<quarn_core::registry::Registry> registry,
      quarn_core::events::EventBus bus,
      std::shared_ptr<const quarn_storage::secrets::SecretStore> secrets,
      std::shared_ptr<quarn_core::pair_lan::PairingBackend> backend);

inline constexpr std::string_view kNoPairingLibrary =
    "the LAN pairing library is not part of this build";

} // namespace pair_glue

namespace boot {

// Holds the engine runtime's boot until it is opened (first page load or the fallback timer),
// at most once; closed for good at exit.
class BootGate {
public:
    using Action = std::move_only_function<void()>;
    BootGate();
    void arm(Action action);
    // True only when this call ran a pending action (after recording `reason` as a mark).
    bool open(std::string_view reason);
    // A detached "quarn-boot-fallback" thread opens the gate after `delay`.
    void open_later(std::chrono::milliseconds delay);
    void close();

private:
    struct State {
        std::mutex mutex;
        std::optional<Action> pending;
        bool opened = false;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

// The "quarn-boot-gate" plug-in: page-load marks; a finished load opens the managed Core's gate.
vexlo_shell::Plugin page_load_plugin();

} // namespace boot

// The running Core as the shell keeps it.
struct Running {
    std::shared_ptr<quarn_core::server::RunningCore> core;
    std::shared_ptr<host::EngineRuntime> engines;
    std::shared_ptr<host::Gestures> gestures;
    std::shared_ptr<quarn_core::pair_lan::PairLan> lan; // none when off or not started
    // Where the panic hook files crash reports (the hook holds it weakly, so it lives here).
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes;
};

// The Core composition: log, marks, engines, services, channels, serving (with the any-port
// fallback), agent endpoint, LAN pairing. Yields the running Core or one error text. Runs on
// the process-wide run time.
boost::asio::awaitable<std::expected<Running, std::string>>
start_core(CoreConfig config, std::optional<vexlo_shell::core_start::Listener> listener);

// Files a crash report into the Core log ("uncaught <kind>", redacted as diagnostics redact)
// until the Core host's diagnostics, which also upload it, take over.
class LogCrashes final : public quarn_core::crash::CrashTarget {
public:
    explicit LogCrashes(std::shared_ptr<quarn_storage::logger::Logger> logger);
    void report_crash(std::string_view kind, std::string_view message) override;
    std::string redact_text(std::string_view text) const override;

private:
    std::shared_ptr<quarn_storage::logger::Logger> logger_;
};

// What a stop left unfinished (steps that timed out or had no thread).
struct StopReport {
    std::vector<std::string> unfinished;
    bool complete() const { return unfinished.empty(); }
};

// The desktop program's Core wiring.
class CoreProcess {
public:
    using Config = CoreConfig;
    using Running = core_host::Running;
    using CorePair = std::pair<std::shared_ptr<quarn_core::server::RunningCore>,
                               std::shared_ptr<host::EngineRuntime>>;

    boot::BootGate boot;

    static std::expected<Running, std::string>
    start(Config config, std::optional<vexlo_shell::core_start::Listener> l);
    static vexlo_shell::core_start::CoreInfo info(const Running& r);
    void keep(Running r);
    void window_built();
    static Config config(vexlo_shell::Application& app, std::filesystem::path profile,
                         std::string token);
    static void after_start(vexlo_shell::Application& app, CoreProcess& process);
    static void stop(CoreProcess& process);

    std::optional<CorePair> take_core();
    std::shared_ptr<quarn_core::pair_lan::PairLan>
    take_lan_locked(std::unique_lock<std::mutex>& lock);
    std::mutex& lan_mutex() { return lan_mutex_; }
    std::shared_ptr<host::Gestures> gestures() const;

    // The host factory used by `config` (a test program replaces it before set-up).
    static void set_host_factory(host::HostFactory factory);
    // The sibling-application protocol that `config` prepares this launch's registration with
    // (none: registration is off with a warning when a launch would register).
    static void set_sibling_protocol(std::shared_ptr<const vexlo_manifest::Protocol> protocol);

private:
    mutable std::mutex core_mutex_;
    std::optional<CorePair> core_;
    mutable std::mutex gestures_mutex_;
    std::shared_ptr<host::Gestures> gestures_;
    std::mutex lan_mutex_;
    std::shared_ptr<quarn_core::pair_lan::PairLan> lan_;
    std::mutex crashes_mutex_;
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes_; // kept for the life of the process
};

namespace stopping {
// Closes the boot gate, withdraws the agent endpoint, then "lan.shutdown", "runtime.shutdown"
// and "core.shutdown", each limited to 5 s. Reports the steps that did not finish.
StopReport stop(CoreProcess& process);
StopReport stop_with(CoreProcess& process, vexlo_shell::core_stop::Limit limit);
} // namespace stopping

namespace agent_endpoint {

inline constexpr std::string_view kFileName = "agent-endpoint.json";

class AgentEndpoint {
public:
    AgentEndpoint(std::filesystem::path file, std::string url,
                  quarn_core::agent_token::AgentToken token);
    // On: mint a token and replace the file (mode 0600). Off, or after exit: withdraw.
    std::expected<void, std::error_code> apply(bool enabled);
    // Revokes the token, then removes the file (a missing file is no error).
    std::expected<void, std::error_code> withdraw();
    bool stopped() const;
    void stop();
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    std::string url_;
    quarn_core::agent_token::AgentToken token_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
};

// The switch as stored in "agent-connections.json" ("enabled" true); anything else is off.
bool read_connections(const std::filesystem::path& profile_dir);

// Removes the endpoint file (and its temporaries) that an earlier process of this profile left
// when it did not exit cleanly: its address and token died with that process, and another process
// could take over the port. Run at start, under the profile's instance lock, before the Core
// serves. A missing file is no error; the first failure to remove one is the answer.
std::expected<void, std::error_code> clear_stale(const std::filesystem::path& profile_dir);

// Keeps the endpoint file in step with the switch for the Core that serves as `core`.
void mount(const std::filesystem::path& profile_dir, const quarn_core::server::RunningCore& core,
           const quarn_core::events::EventBus& bus);
boost::asio::awaitable<void> listen(quarn_core::events::Subscription subscription,
                                    std::filesystem::path profile_dir,
                                    std::shared_ptr<AgentEndpoint> endpoint);
void exit();

namespace testing {
void reset();
} // namespace testing

} // namespace agent_endpoint

} // namespace quarn_desktop_lib::core_host
