#pragma once
// A running, healthy sidecar as a launch answers it, the launch errors, and the launch itself.
#include "quarn_sidecar/runtime.hpp"
#include "quarn_sidecar/spawn.hpp"

#include "quarn_sdk/platform.hpp"
#include "quarn_sdk/sidecar.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_sidecar::transport::http {
class HttpClient;
}

namespace quarn_sidecar::instance {

struct Instance {
    std::string id;
    std::string version;
    std::string secret; // never logged
    spawn::SidecarChild child;
    std::uint16_t port = 0;
    bool cpu_fallback = false;
};

// A child that exited before it was healthy.
struct SidecarExitError {
    std::optional<std::int64_t> code;
    std::string stderr_tail; // the last error output (at most 4096 bytes)
    std::optional<std::string> signal;

    // "sidecar exited before healthy (code={code|null} signal={signal|null})"
    std::string display() const;
    bool operator==(const SidecarExitError&) const = default;
};

class LaunchError {
public:
    struct NoExecutable {
        std::string id;
    };
    struct Exited {
        SidecarExitError exit;
    };
    struct HealthTimeout {
        std::string detail;
        std::uint64_t timeout_ms = 0;
    };
    struct SpawnFailed {
        spawn::SpawnError error;
    };
    struct NoFreePort {
        std::error_code error;
    };
    using Variant = std::variant<NoExecutable, Exited, HealthTimeout, SpawnFailed, NoFreePort>;

    LaunchError(Variant value) : value_(std::move(value)) {}
    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }

    // "{id} has no executable to launch", the exit's text, "sidecar health timeout after
    // {ms}ms: {detail}", the spawn error's text, "no free port: {error}".
    std::string display() const;

private:
    Variant value_;
};

// The health time-out from the manifest's "healthTimeoutMs": 5000 when absent; the ceiling of a
// positive value (2^64 - 1 at most); 0 for zero, negative and NaN.
std::uint64_t health_timeout_ms(const std::optional<double>& value);

// Plans, spawns and waits for health; on a failure after the start the child is sent the forced
// kill. Registers nothing: the caller owns the instance. The client must outlive the launch.
boost::asio::awaitable<std::expected<Instance, LaunchError>>
launch(quarn_sdk::sidecar::SidecarManifest manifest, spawn::SpawnEnv env,
       quarn_sdk::platform::HostPlatform platform, const transport::http::HttpClient& client,
       bool cpu_fallback, Runtime runtime);

} // namespace quarn_sidecar::instance
