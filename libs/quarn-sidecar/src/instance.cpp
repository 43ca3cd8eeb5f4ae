#include "quarn_sidecar/instance.hpp"

#include "quarn_sidecar/health.hpp"
#include "quarn_sidecar/port.hpp"
#include "quarn_sidecar/secret.hpp"
#include "quarn_sidecar/transport/http.hpp"

#include <cmath>
#include <limits>

namespace quarn_sidecar::instance {

namespace asio = boost::asio;

std::string SidecarExitError::display() const {
    return "sidecar exited before healthy (code=" + spawn::js(code) +
           " signal=" + spawn::js(signal) + ")";
}

std::string LaunchError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, NoExecutable>)
                return v.id + " has no executable to launch";
            else if constexpr (std::is_same_v<V, Exited>)
                return v.exit.display();
            else if constexpr (std::is_same_v<V, HealthTimeout>)
                return "sidecar health timeout after " + std::to_string(v.timeout_ms) +
                       "ms: " + v.detail;
            else if constexpr (std::is_same_v<V, SpawnFailed>)
                return v.error.display();
            else
                return "no free port: " + v.error.message();
        },
        value_);
}

std::uint64_t health_timeout_ms(const std::optional<double>& value) {
    if (!value) return 5000;
    const double v = *value;
    if (!(v > 0)) return 0; // zero, negative and NaN
    const double up = std::ceil(v);
    // 2^64 is the first double that no longer fits.
    if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

namespace {

// The port is chosen, then let go for the sidecar to bind itself, so another program can take it
// in between; the sidecar then exits before it is healthy. Such a launch is made again on another
// port, up to this many launches in all.
constexpr int kLaunchesForATakenPort = 3;

// One launch of the sidecar on `port`.
asio::awaitable<std::expected<Instance, LaunchError>>
launch_on(const quarn_sdk::sidecar::SidecarManifest& manifest,
          const quarn_sdk::manifest::ExecutableSpec& spec, const spawn::SpawnEnv& env,
          const transport::http::HttpClient& client, bool cpu_fallback, const Runtime& runtime,
          std::uint16_t port) {
    std::string secret = secret::session_secret();

    const std::string health_path = spec.health_path.value_or("/health");
    const std::uint64_t timeout_ms = health_timeout_ms(spec.health_timeout_ms);

    spawn::SpawnConfig config;
    config.spec = spec;
    config.plugin_id = manifest.id;
    config.version = manifest.version;
    config.secret = secret;
    config.port = port;
    config.cpu_fallback = cpu_fallback;
    auto spawning = spawn::spawn_sidecar(config, env, runtime);
    auto child = co_await std::move(spawning);
    if (!child)
        co_return std::unexpected(LaunchError(LaunchError::SpawnFailed{std::move(child.error())}));

    // A launch abandoned before it answers (its caller cancelled or gone) must not leave the
    // child running with nobody to supervise it.
    struct KillUnlessKept {
        spawn::SidecarChild child;
        bool kept = false;
        ~KillUnlessKept() {
            if (!kept) child.kill(spawn::KillSignal::Force);
        }
    };
    KillUnlessKept guard{*child};

    auto race =
        health::health_race(client, *child, port, health_path, secret, timeout_ms, *runtime.timing);
    health::RaceOutcome outcome = co_await std::move(race);
    if (std::holds_alternative<health::Healthy>(outcome)) {
        guard.kept = true;
        Instance running{manifest.id, manifest.version, std::move(secret), std::move(*child),
                         port,        cpu_fallback};
        co_return running;
    }
    if (auto* timeout = std::get_if<health::HealthTimeout>(&outcome)) {
        co_return std::unexpected(LaunchError(
            LaunchError::HealthTimeout{std::move(timeout->last_failure), timeout->timeout_ms}));
    }
    co_return std::unexpected(
        LaunchError(LaunchError::Exited{std::move(std::get<SidecarExitError>(outcome))}));
}

} // namespace

asio::awaitable<std::expected<Instance, LaunchError>>
launch(quarn_sdk::sidecar::SidecarManifest manifest, spawn::SpawnEnv env,
       quarn_sdk::platform::HostPlatform platform, const transport::http::HttpClient& client,
       bool cpu_fallback, Runtime runtime) {
    if (!manifest.executable)
        co_return std::unexpected(LaunchError(LaunchError::NoExecutable{manifest.id}));
    const quarn_sdk::manifest::ExecutableSpec spec =
        quarn_sdk::platform::executable_for_platform(*manifest.executable, platform);

    for (int launches = 1;; ++launches) {
        auto port = port::free_port();
        if (!port) co_return std::unexpected(LaunchError(LaunchError::NoFreePort{port.error()}));
        auto launching = launch_on(manifest, spec, env, client, cpu_fallback, runtime, *port);
        auto launched = co_await std::move(launching);
        // Only an exit while someone else holds the port: a sidecar that failed on its own is
        // not started again.
        if (launched || !launched.error().get<LaunchError::Exited>() ||
            launches == kLaunchesForATakenPort || !port::held_elsewhere(*port))
            co_return launched;
        runtime.log.warn("quarn_sidecar::instance",
                         "sidecar port taken by another process; launching again on another port",
                         {{"id", quarn_json::Value(boost::json::string_view(manifest.id))},
                          {"port", quarn_json::Value(static_cast<std::int64_t>(*port))}});
    }
}

} // namespace quarn_sidecar::instance
