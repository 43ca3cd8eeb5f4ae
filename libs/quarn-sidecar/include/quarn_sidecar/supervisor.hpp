#pragma once
// The sidecar supervisor: owns every plug-in sidecar process the Core runs. One registry entry
// per plug-in id; idempotent start; a crash watch per adopted instance with a circuit breaker
// (the fourth crash within 60 s stops the relaunches); stop with a 5 s grace before the forced
// kill; hot swap to a freshly launched version; health of every entry; lifecycle listeners. It
// is also the production sidecar transport.
//
// `Supervisor` is a cheap handle; copies share one state. The supervisor's own tasks do not keep
// it alive: when the last handle is dropped, every supervised process is killed.
#include "quarn_sidecar/gpu_fallback.hpp"
#include "quarn_sidecar/instance.hpp"
#include "quarn_sidecar/runtime.hpp"
#include "quarn_sidecar/spawn.hpp"
#include "quarn_sidecar/transport.hpp"

#include "quarn_json/value.hpp"
#include "quarn_sdk/platform.hpp"
#include "quarn_sdk/sidecar.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sidecar::transport::http {
class HttpClient;
}

namespace quarn_sidecar::supervisor {

inline constexpr std::uint64_t kStopGraceMs = 5000;
inline constexpr std::chrono::seconds kCrashWindow{60};
inline constexpr std::size_t kBreakerThreshold = 3;

struct SupervisorConfig {
    spawn::SpawnEnv spawn_env;
    quarn_sdk::platform::HostPlatform platform = quarn_sdk::platform::HostPlatform::current();
    std::shared_ptr<gpu_fallback::GpuFallback> gpu_fallback;
    Runtime runtime;
    // The profile's record of Core marks (leftovers.hpp): `create` ends what earlier Cores left
    // behind and records this one's. Absent: no record, nothing ended.
    std::optional<std::filesystem::path> leftovers_record;
};

struct SupState {
    instance::Instance instance;
    std::vector<timing::Instant> crashes; // unexpected exits younger than the crash window
    bool breaker_open = false;            // never lowered for this entry
    bool stopping = false;                // an exit from now on was asked for
};

class Supervised {
public:
    Supervised(quarn_sdk::sidecar::SidecarManifest manifest, instance::Instance instance)
        : manifest(std::move(manifest)), state_{std::move(instance), {}, false, false} {}

    const quarn_sdk::sidecar::SidecarManifest manifest;

    // The live part, under the entry's lock.
    struct Locked {
        std::unique_lock<std::mutex> lock;
        SupState* state;
        SupState* operator->() const noexcept { return state; }
        SupState& operator*() const noexcept { return *state; }
    };
    Locked state() { return Locked{std::unique_lock(mutex_), &state_}; }

private:
    std::mutex mutex_;
    SupState state_;
};

struct SidecarHealth {
    bool running = false;
    std::uint16_t port = 0;
    std::string version;
    bool breaker_open = false;

    bool operator==(const SidecarHealth&) const = default;
    // {"running", "port", "version", "breakerOpen"} in this order.
    quarn_json::Value to_json() const;
};

enum class SidecarLifecycleKind : std::uint8_t {
    UnexpectedExit = 0,
    CircuitOpen = 1,
    Restarted = 2
};
std::string_view kind_name(SidecarLifecycleKind kind);

struct SidecarLifecycleEvent {
    std::string id;
    SidecarLifecycleKind kind = SidecarLifecycleKind::UnexpectedExit;
    std::optional<bool> fell_back; // only ever true, on Restarted

    bool operator==(const SidecarLifecycleEvent&) const = default;
};

using Listener = std::function<void(const SidecarLifecycleEvent&)>;

class SupervisorError {
public:
    struct NotRunning {
        std::string id;
    };
    struct Launch {
        instance::LaunchError error;
    };
    struct Http {
        std::string text;
    };
    struct Installing {};
    using Variant = std::variant<NotRunning, Launch, Http, Installing>;

    SupervisorError(Variant value) : value_(std::move(value)) {}
    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }

    // "no running sidecar for {id}", the launch error's text, the client error's text,
    // "sidecars are stopped while an update installs".
    std::string display() const;

private:
    Variant value_;
};

struct Inner;

class Supervisor;

struct ListenerHandle {
    std::uint64_t number = 0;
    std::weak_ptr<Inner> inner;
};

// The registry under its lock.
struct Registry {
    std::unique_lock<std::mutex> lock;
    std::map<std::string, std::shared_ptr<Supervised>>* entries;
    std::map<std::string, std::shared_ptr<Supervised>>* operator->() const noexcept {
        return entries;
    }
};

class Supervisor {
public:
    // The supervisor's state, the HTTP client (which never uses a proxy) and an empty registry;
    // with a leftovers record, what earlier Cores of the profile left behind is ended first.
    static Supervisor create(SupervisorConfig config);

    boost::asio::awaitable<std::expected<void, SupervisorError>>
    start(quarn_sdk::sidecar::SidecarManifest manifest) const;
    boost::asio::awaitable<std::expected<instance::Instance, instance::LaunchError>>
    launch(quarn_sdk::sidecar::SidecarManifest manifest, bool cpu_fallback) const;
    boost::asio::awaitable<std::expected<instance::Instance, instance::LaunchError>>
    launch_with_fallback(quarn_sdk::sidecar::SidecarManifest manifest) const;
    // Registers the instance in a fresh entry and starts its crash watch; an entry it replaces
    // is stopped.
    std::expected<void, SupervisorError> adopt(const quarn_sdk::sidecar::SidecarManifest& manifest,
                                               instance::Instance instance) const;
    std::shared_ptr<Supervised> get(std::string_view plugin_id) const;
    Registry running() const;

    boost::asio::awaitable<void> stop(std::string plugin_id) const;
    boost::asio::awaitable<void> stop_all() const;
    boost::asio::awaitable<std::expected<void, SupervisorError>>
    hot_swap(quarn_sdk::sidecar::SidecarManifest manifest) const;
    std::map<std::string, SidecarHealth> health_all() const;

    ListenerHandle on_lifecycle(Listener listener) const;
    void notify_lifecycle(const SidecarLifecycleEvent& event) const;
    void note_take_done(std::string_view plugin_id) const;

    std::expected<void, SupervisorError> refuse_while_installing() const;
    // Raised by an update installer while it replaces packs.
    void set_installing(bool installing) const;

    void watch(std::shared_ptr<Supervised> entry) const;
    boost::asio::awaitable<void> on_crash(std::shared_ptr<Supervised> entry, bool fell_back) const;

    // The supervisor as the shared sidecar transport.
    std::shared_ptr<transport::SidecarTransport> transport() const;

    const SupervisorConfig& config() const;
    const transport::http::HttpClient& client() const;

    explicit Supervisor(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

private:
    std::shared_ptr<Inner> inner_;
};

// Graceful end, then after `grace_ms` the forced kill and a wait for the end.
boost::asio::awaitable<void> kill(spawn::SidecarChild child, std::uint64_t grace_ms,
                                  timing::Timing& timing);

// WARN "engine GPU backend failed; relaunching on the CPU" with id, phase, exit and the last
// 400 bytes of the error tail (from a character boundary).
void log_fallback(const log::Log& log, std::string_view plugin_id,
                  const gpu_fallback::EngineExit& exit, std::string_view phase);

// The end of `text`, at most `max_bytes`, starting at a UTF-8 character boundary.
std::string_view tail_bytes(std::string_view text, std::size_t max_bytes);

} // namespace quarn_sidecar::supervisor
