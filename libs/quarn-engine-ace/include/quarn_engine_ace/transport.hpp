#pragma once
// The thin layer between the driver and the supervisor's sidecar transport: which sidecar a
// request goes to (a fixed pack, or whichever engine pack is active at that moment), one request
// under a deadline that a live job's abort can cut short, the engine's upstream cancel, and the
// clock the driver measures and sleeps with.
#include "quarn_engine_ace/error.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarn_engine_ace::transport {

using error::EngineError;
using quarn_sidecar::transport::SidecarTransport;
using quarn_sidecar::transport::TransportRequest;
using quarn_sidecar::transport::TransportResponse;

// The driver's time source: deadlines, polling and evidence times go through it.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t now() const = 0;
    virtual boost::asio::awaitable<void> sleep(std::uint64_t ms) = 0;
};

class SystemClock final : public Clock {
public:
    // 0 when the system clock reads earlier than the epoch.
    std::int64_t now() const override;
    boost::asio::awaitable<void> sleep(std::uint64_t ms) override;
};

// Which plug-in's sidecar requests go to, asked anew for every request.
using PluginResolver = std::function<std::expected<std::string, std::string>()>;

class EngineSidecar {
public:
    // Always that pack.
    static EngineSidecar bound(std::shared_ptr<SidecarTransport> transport, std::string plugin_id);
    static EngineSidecar resolving(std::shared_ptr<SidecarTransport> transport,
                                   PluginResolver plugin);

    // The response whatever its status; a resolver text or a transport failure is an
    // "engine_error" with that text.
    boost::asio::awaitable<std::expected<TransportResponse, EngineError>>
    request(TransportRequest request) const;

    // The pack requests would go to now; none when the resolver has none.
    std::optional<std::string> plugin_id() const;

    const std::shared_ptr<SidecarTransport>& sidecar_transport() const noexcept {
        return transport_;
    }

private:
    EngineSidecar(std::shared_ptr<SidecarTransport> transport, PluginResolver plugin)
        : transport_(std::move(transport)), plugin_(std::move(plugin)) {}
    std::shared_ptr<SidecarTransport> transport_;
    PluginResolver plugin_;
};

// The transport part of a live job: the abort error and the requests in flight that an abort
// ends. Shared between the job's task and the cancel and abort operations.
class LiveTransportJob {
public:
    void set_aborted(EngineError error);
    std::optional<EngineError> aborted() const;
    // Ends every request in flight at this moment; later requests check the error first.
    void wake();
    // Set once by the job's owner when it is cancelled; never cleared.
    bool cancel() { return cancelled_.exchange(true); }
    bool is_cancelled() const { return cancelled_.load(); }

    // Registration of a request in flight (used by EngineTransport).
    void enter(const std::shared_ptr<quarn_sidecar::transport::TransportCancel>& flag);
    void leave(const std::shared_ptr<quarn_sidecar::transport::TransportCancel>& flag);

private:
    mutable std::mutex mutex_;
    std::optional<EngineError> aborted_;
    std::set<std::shared_ptr<quarn_sidecar::transport::TransportCancel>> in_flight_;
    std::atomic<bool> cancelled_{false};
};

class EngineTransport {
public:
    EngineTransport(EngineSidecar sidecar, std::shared_ptr<Clock> clock,
                    std::uint64_t cancel_timeout_ms = 5'000)
        : sidecar_(std::move(sidecar)), clock_(std::move(clock)),
          cancel_timeout_ms_(cancel_timeout_ms) {}

    // One request under `deadline_ms` (on the clock), ended early by the job's abort.
    // Errors: the stored abort error; "job_cancelled" (path + " skipped — job stopped");
    // "timeout" (label + " job timed out"); "request_aborted"; the sidecar's errors; the
    // reader's errors.
    boost::asio::awaitable<std::expected<TransportResponse, EngineError>>
    request(TransportRequest request, std::string label, std::int64_t deadline_ms,
            std::shared_ptr<LiveTransportJob> live) const;

    // POST "/job?id=<id>&cancel=1", limited to cancel_timeout_ms (at least 1) of real time:
    // "cancel_timeout" / "engine cancel request timed out" when it passes.
    boost::asio::awaitable<std::expected<TransportResponse, EngineError>>
    cancel_upstream(std::string engine_job_id) const;

    const EngineSidecar& sidecar() const noexcept { return sidecar_; }
    const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }

private:
    EngineSidecar sidecar_;
    std::shared_ptr<Clock> clock_;
    std::uint64_t cancel_timeout_ms_;
};

} // namespace quarn_engine_ace::transport
