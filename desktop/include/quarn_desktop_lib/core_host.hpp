#pragma once
// The Core inside the desktop program: its configuration, the running Core the shell keeps, the
// boot gate that holds the engines back until the first page load, the start-up marks, the
// agent endpoint file and the bounded shutdown. The Core's own pieces (server, registry, event
// bus, engine runtime, gestures, LAN pairing) are reached through the small interfaces in
// `ports`, which the Core server and host runtime implement.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/core_stop.hpp"

#include "quarn_json/value.hpp"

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
} // namespace testing
} // namespace marks

struct CoreConfig;

namespace ports {

// The Core's agent token holder (the one the request guard checks).
class AgentTokenCell {
public:
    virtual ~AgentTokenCell() = default;
    virtual std::string mint() = 0;
    virtual void revoke() = 0;
};

struct Received {
    enum class Kind { Event, Lost, Closed };
    Kind kind = Kind::Closed;
    std::string channel;
    quarn_json::Value payload;
};

class Subscription {
public:
    virtual ~Subscription() = default;
    virtual boost::asio::awaitable<Received> receive() = 0;
};

class Server {
public:
    virtual ~Server() = default;
    // "http://" + the bound address.
    virtual std::string base_url() const = 0;
    virtual std::string token() const = 0;
    virtual std::shared_ptr<AgentTokenCell> agent_token() const = 0;
    // Graceful stop; an error text begins "server failed: " or "server task did not complete: ".
    virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
};

class EngineRuntime {
public:
    virtual ~EngineRuntime() = default;
    virtual boost::asio::awaitable<void> boot() = 0;
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

class PairLan {
public:
    virtual ~PairLan() = default;
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

// The Core's gesture service, kept until exit.
class Gestures {
public:
    virtual ~Gestures() = default;
};

struct ServeError {
    bool bind = false; // the "could not bind" kind: the any-port fallback applies
    std::string text;  // display text
    std::string addr;  // for the bind kind: the address named by the failure
    std::string source;
};

// One Core composition's pieces, in the order the composition uses them.
class CoreFrame {
public:
    virtual ~CoreFrame() = default;
    // Installs the process's log receiver over the Core log; false when one already was.
    virtual bool install_log(const std::filesystem::path& profile_dir) = 0;
    virtual std::expected<std::shared_ptr<EngineRuntime>, std::string> build_engines(const CoreConfig&) = 0;
    virtual std::expected<std::shared_ptr<Gestures>, std::string> build_services(const CoreConfig&) = 0;
    virtual std::expected<void, std::string> register_channels() = 0;
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<Server>, ServeError>>
    serve(std::optional<vexlo_shell::core_start::Listener> listener, std::string token) = 0;
    virtual std::unique_ptr<Subscription> subscribe() = 0;
    virtual boost::asio::awaitable<std::shared_ptr<PairLan>> start_lan(const std::filesystem::path& profile_dir) = 0;
};

using FrameFactory = std::function<std::unique_ptr<CoreFrame>()>;

} // namespace ports

struct CoreConfig {
    std::filesystem::path profile_dir;
    std::string session_token;
    std::string product_name;
    std::string app_version;
    std::variant<std::pair<std::filesystem::path, node_runtime::Source>, std::string> node;
    ports::FrameFactory frame; // the Core's pieces; the production ones unless a test injects
};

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

struct Running {
    std::shared_ptr<ports::Server> server;
    std::shared_ptr<ports::EngineRuntime> engines;
    std::shared_ptr<ports::Gestures> gestures;
    std::shared_ptr<ports::PairLan> lan;
};

// The Core composition: log, marks, engines, services, channels, serving (with the any-port
// fallback), agent endpoint, LAN pairing. Yields the running Core or one error text.
boost::asio::awaitable<std::expected<Running, std::string>>
start_core(CoreConfig config, std::optional<vexlo_shell::core_start::Listener> listener);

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

    boot::BootGate boot;

    static std::expected<Running, std::string> start(Config config,
                                                     std::optional<vexlo_shell::core_start::Listener> l);
    static vexlo_shell::core_start::CoreInfo info(const Running& r);
    void keep(Running r);
    void window_built();
    static Config config(vexlo_shell::Application& app, std::filesystem::path profile, std::string token);
    static void after_start(vexlo_shell::Application& app, CoreProcess& process);
    static void stop(CoreProcess& process);

    std::optional<std::pair<std::shared_ptr<ports::Server>, std::shared_ptr<ports::EngineRuntime>>> take_core();
    std::shared_ptr<ports::PairLan> take_lan_locked(std::unique_lock<std::mutex>& lock);
    std::mutex& lan_mutex() { return lan_mutex_; }
    std::shared_ptr<ports::Gestures> gestures() const;

    // The frame factory used by `config` (tests replace it before set-up).
    static void set_frame_factory(ports::FrameFactory factory);

private:
    mutable std::mutex core_mutex_;
    std::optional<std::pair<std::shared_ptr<ports::Server>, std::shared_ptr<ports::EngineRuntime>>> core_;
    mutable std::mutex gestures_mutex_;
    std::shared_ptr<ports::Gestures> gestures_;
    std::mutex lan_mutex_;
    std::shared_ptr<ports::PairLan> lan_;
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
    AgentEndpoint(std::filesystem::path file, std::string url, std::shared_ptr<ports::AgentTokenCell> token);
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
    std::shared_ptr<ports::AgentTokenCell> token_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
};

// The switch as stored in "agent-connections.json" ("enabled" true); anything else is off.
bool read_connections(const std::filesystem::path& profile_dir);

void mount(const std::filesystem::path& profile_dir, const ports::Server& server,
           std::unique_ptr<ports::Subscription> subscription);
boost::asio::awaitable<void> listen(std::unique_ptr<ports::Subscription> subscription,
                                    std::filesystem::path profile_dir, std::shared_ptr<AgentEndpoint> endpoint);
void exit();

namespace testing {
void reset();
} // namespace testing

} // namespace agent_endpoint

} // namespace quarn_desktop_lib::core_host
