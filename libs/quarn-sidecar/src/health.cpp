#include "quarn_sidecar/health.hpp"
#include "race.hpp"

#include "quarn_sidecar/port.hpp"
#include "quarn_sidecar/transport/http.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"

namespace quarn_sidecar::health {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHealthBodyCap = 64 * 1024;

bool healthy_value(std::uint16_t status, const quarn_json::Value& value) {
    if (status < 200 || status > 299 || !value.is_object()) return false;
    const auto& object = value.get_object();
    if (const auto* ok = object.if_contains("ok"); ok && ok->is_bool() && ok->get_bool())
        return true;
    const auto* s = object.if_contains("status");
    return s && s->is_string() && s->get_string() == "ok";
}

// Far enough for any time-out a manifest can state, near enough not to overflow the clock.
timing::Instant deadline_after(timing::Instant now, std::uint64_t timeout_ms) {
    constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600 * 1000;
    return now + timing::Millis(static_cast<timing::Millis::rep>(std::min(timeout_ms, kCap)));
}

// A health answer is small: the body cap and room for the head.
transport::http::ExchangeBounds probe_bounds(std::optional<timing::Clock::time_point> deadline) {
    transport::http::ExchangeBounds bounds;
    bounds.max_received = transport::http::ExchangeBounds::max_received_for(kHealthBodyCap);
    bounds.deadline = deadline;
    return bounds;
}

asio::awaitable<std::expected<void, std::string>>
probe_once(const transport::http::HttpClient& client, std::string url, std::string secret,
           transport::http::ExchangeBounds bounds) {
    transport::request::Headers headers{{"X-Quarn-Session", std::move(secret)}};
    auto sending = client.send("GET", url, headers, std::nullopt, bounds);
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error().message));
    std::string body;
    for (;;) {
        auto piece = co_await response->body->next_chunk();
        if (!piece) {
            const auto* fetch = piece.error().get<transport::TransportError::Fetch>();
            co_return std::unexpected(fetch ? fetch->detail : piece.error().display());
        }
        if (!*piece) break;
        body += **piece;
        if (body.size() > kHealthBodyCap)
            co_return std::unexpected("health body is larger than " +
                                      std::to_string(kHealthBodyCap) + " bytes");
    }
    auto parsed = quarn_json::parse(body, {quarn_json::DuplicateKeys::LastWins});
    if (!parsed) co_return std::unexpected(parsed.error().display());
    if (!healthy_value(response->status, *parsed))
        co_return std::unexpected("health " + std::to_string(response->status));
    co_return std::expected<void, std::string>{};
}

} // namespace

bool healthy_answer(std::uint16_t status, std::string_view body) {
    auto parsed = quarn_json::parse(body, {quarn_json::DuplicateKeys::LastWins});
    return parsed && healthy_value(status, *parsed);
}

asio::awaitable<std::expected<void, std::string>>
probe(const transport::http::HttpClient& client, std::string_view url, std::string_view secret) {
    return probe_once(client, std::string(url), std::string(secret), probe_bounds(std::nullopt));
}

asio::awaitable<std::expected<void, HealthTimeout>>
wait_for_health(const transport::http::HttpClient& client, std::uint16_t port, std::string path,
                std::string secret, std::uint64_t timeout_ms, std::uint32_t owner_pid,
                timing::Timing& timing) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    const timing::Instant deadline = deadline_after(timing.now(), timeout_ms);
    std::string last_failure = "undefined";
    bool listener_checked = false;
    bool answered = false; // some probe has failed with the sidecar's own answer

    for (;;) {
        if (timing.now() >= deadline)
            co_return std::unexpected(HealthTimeout{last_failure, timeout_ms});
        if (!listener_checked) {
            auto look = [port, owner_pid] { return port::listener_of(port, owner_pid); };
            const port::Listener state = co_await quarn_async::run_blocking(std::move(look));
            if (state == port::Listener::Owned) {
                listener_checked = true;
            } else {
                last_failure = port::listener_failure(state, port);
            }
        }
        if (listener_checked) {
            // The race below cuts the probe at the deadline; the client's own deadline, a
            // moment later on the steady clock, backs it up against a sidecar that keeps
            // sending.
            const auto left = deadline - timing.now() + kProbeSpacing;
            auto attempt =
                probe_once(client, url, secret, probe_bounds(timing::Clock::now() + left));
            auto cut = timing.sleep_until(deadline);
            auto outcome = co_await quarn_sidecar::detail::race(std::move(attempt), std::move(cut));
            if (outcome.index() == 0) {
                auto& result = std::get<0>(outcome);
                if (result) co_return std::expected<void, HealthTimeout>{};
                last_failure = std::move(result.error());
                answered = true;
            } else if (!answered) {
                // A probe cut at the deadline says less than an earlier probe's failure: a
                // sidecar that answered 503 each time must not be reported as silent.
                last_failure = "health probe had no answer before the deadline";
            }
        }
        auto pause = timing.sleep(kProbeSpacing);
        co_await std::move(pause);
    }
}

asio::awaitable<RaceOutcome> health_race(const transport::http::HttpClient& client,
                                         spawn::SidecarChild child, std::uint16_t port,
                                         std::string path, std::string secret,
                                         std::uint64_t timeout_ms, timing::Timing& timing) {
    const std::uint32_t pid = child.pid().value_or(0);
    auto health =
        wait_for_health(client, port, std::move(path), std::move(secret), timeout_ms, pid, timing);
    auto exited = [](spawn::SidecarChild watched) -> asio::awaitable<instance::SidecarExitError> {
        const spawn::ChildExit exit = co_await watched.wait_exit();
        co_await watched.after_stdio(kOutputSettleMs);
        co_return instance::SidecarExitError{exit.code, watched.stderr_tail(), exit.signal};
    };
    auto exit_branch = exited(child);
    auto first = co_await quarn_sidecar::detail::race(std::move(health), std::move(exit_branch));
    if (first.index() == 1) co_return std::move(std::get<1>(first));
    auto& health_result = std::get<0>(first);
    if (health_result) co_return Healthy{};
    co_return std::move(health_result.error());
}

} // namespace quarn_sidecar::health
