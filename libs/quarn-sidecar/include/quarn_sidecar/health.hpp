#pragma once
// The health wait of a fresh sidecar: GET its health route with the session header every
// 100 ms until it answers healthy or the launch's time-out passes, raced against the child's
// exit. Before the first request that carries the secret, the listening socket on the port
// must belong to the child (or its descendants).
#include "quarn_sidecar/instance.hpp"
#include "quarn_sidecar/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_sidecar::transport::http {
class HttpClient;
}

namespace quarn_sidecar::health {

inline constexpr timing::Millis kProbeSpacing{100};
inline constexpr std::uint64_t kOutputSettleMs = 500;

struct HealthTimeout {
    std::string last_failure;
    std::uint64_t timeout_ms = 0;
    bool operator==(const HealthTimeout&) const = default;
};

// Whether a body and status make a healthy answer: a JSON object whose "ok" is true or whose
// "status" is "ok", with a 2xx status.
bool healthy_answer(std::uint16_t status, std::string_view body);

// One GET of the URL with the session header; healthy, or the failure text: the client's
// description of a send or decoding failure, or "health " + status.
boost::asio::awaitable<std::expected<void, std::string>>
probe(const transport::http::HttpClient& client, std::string_view url, std::string_view secret);

// Probes until healthy or the deadline (now + timeout) passes; each probe is cut at the
// deadline. The client and the timing must outlive the wait. Until the port's listener is seen to
// be held by `owner_pid` or a descendant, no request is sent and the failure text says why.
boost::asio::awaitable<std::expected<void, HealthTimeout>>
wait_for_health(const transport::http::HttpClient& client, std::uint16_t port, std::string path,
                std::string secret, std::uint64_t timeout_ms, std::uint32_t owner_pid,
                timing::Timing& timing);

struct Healthy {};
using RaceOutcome = std::variant<Healthy, HealthTimeout, instance::SidecarExitError>;

// The health wait against the child's exit; the first to finish decides. The exit branch
// waits up to 500 ms for the output pumps before it takes the error tail.
boost::asio::awaitable<RaceOutcome> health_race(const transport::http::HttpClient& client,
                                                spawn::SidecarChild child, std::uint16_t port,
                                                std::string path, std::string secret,
                                                std::uint64_t timeout_ms, timing::Timing& timing);

} // namespace quarn_sidecar::health
