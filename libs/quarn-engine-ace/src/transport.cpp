#include "quarn_engine_ace/transport.hpp"

#include "quarn_contract/jsstr/uri.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace quarn_engine_ace::transport {

using quarn_sidecar::transport::TransportCancel;
using quarn_sidecar::transport::TransportError;

std::int64_t SystemClock::now() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, since.count());
}

boost::asio::awaitable<void> SystemClock::sleep(std::uint64_t ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

EngineSidecar EngineSidecar::bound(std::shared_ptr<SidecarTransport> transport,
                                   std::string plugin_id) {
    return EngineSidecar(
        std::move(transport),
        [id = std::move(plugin_id)]() -> std::expected<std::string, std::string> { return id; });
}

EngineSidecar EngineSidecar::resolving(std::shared_ptr<SidecarTransport> transport,
                                       PluginResolver plugin) {
    return EngineSidecar(std::move(transport), std::move(plugin));
}

std::optional<std::string> EngineSidecar::plugin_id() const {
    if (!plugin_) return std::nullopt;
    auto id = plugin_();
    if (!id) return std::nullopt;
    return std::move(*id);
}

boost::asio::awaitable<std::expected<TransportResponse, EngineError>>
EngineSidecar::request(TransportRequest request) const {
    using Out = std::expected<TransportResponse, EngineError>;
    auto plugin = plugin_ ? plugin_() : std::expected<std::string, std::string>(std::unexpect, "");
    if (!plugin) co_return Out(std::unexpect, EngineError::other(std::move(plugin.error())));
    if (!transport_)
        co_return Out(std::unexpect, EngineError::other("the sidecar transport is not available"));
    auto sent = transport_->request(std::move(*plugin), std::move(request));
    auto answer = co_await std::move(sent);
    if (!answer) co_return Out(std::unexpect, EngineError::other(answer.error().display()));
    co_return std::move(*answer);
}

void LiveTransportJob::set_aborted(EngineError error) {
    std::lock_guard lock(mutex_);
    aborted_ = std::move(error);
}

std::optional<EngineError> LiveTransportJob::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

void LiveTransportJob::wake() {
    std::set<std::shared_ptr<TransportCancel>> flags;
    {
        std::lock_guard lock(mutex_);
        flags = in_flight_;
    }
    for (const auto& f : flags)
        f->cancel();
}

void LiveTransportJob::enter(const std::shared_ptr<TransportCancel>& flag) {
    std::lock_guard lock(mutex_);
    in_flight_.insert(flag);
}

void LiveTransportJob::leave(const std::shared_ptr<TransportCancel>& flag) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(flag);
}

boost::asio::awaitable<std::expected<TransportResponse, EngineError>>
EngineTransport::request(TransportRequest request, std::string label, std::int64_t deadline_ms,
                         std::shared_ptr<LiveTransportJob> live) const {
    using Out = std::expected<TransportResponse, EngineError>;
    if (live) {
        if (auto aborted = live->aborted()) co_return Out(std::unexpect, std::move(*aborted));
        if (live->is_cancelled())
            co_return Out(std::unexpect,
                          EngineError("job_cancelled", request.path + " skipped — job stopped"));
    }
    const std::int64_t remaining = deadline_ms - clock_->now();
    if (remaining <= 0)
        co_return Out(std::unexpect, EngineError("timeout", label + " job timed out"));

    // The abort ends the exchange through its cancel flag, the deadline through its time-out;
    // both are watched by the transport while the request is in flight.
    auto flag = std::make_shared<TransportCancel>();
    request.cancel = flag;
    request.timeout = std::chrono::milliseconds(remaining);
    if (live) live->enter(flag);
    // An abort that came between the check above and the registration is seen here.
    if (live && live->aborted()) flag->cancel();
    auto sent = sidecar_.request(std::move(request));
    auto answer = co_await std::move(sent);
    if (live) live->leave(flag);
    if (answer) co_return std::move(*answer);
    if (flag->is_cancelled())
        co_return Out(std::unexpect, EngineError("request_aborted", "request aborted"));
    if (answer.error().message == TransportError(TransportError::Timeout{}).display())
        co_return Out(std::unexpect, EngineError("timeout", label + " job timed out"));
    co_return Out(std::unexpect, std::move(answer.error()));
}

boost::asio::awaitable<std::expected<TransportResponse, EngineError>>
EngineTransport::cancel_upstream(std::string engine_job_id) const {
    using Out = std::expected<TransportResponse, EngineError>;
    auto request = TransportRequest::post(
        "/job?id=" + quarn_contract::jsstr::encode_uri_component(engine_job_id) + "&cancel=1");
    request.timeout = std::chrono::milliseconds(std::max<std::uint64_t>(1, cancel_timeout_ms_));
    auto sent = sidecar_.request(std::move(request));
    auto answer = co_await std::move(sent);
    if (!answer && answer.error().message == TransportError(TransportError::Timeout{}).display())
        co_return Out(std::unexpect,
                      EngineError("cancel_timeout", "engine cancel request timed out"));
    co_return answer;
}

} // namespace quarn_engine_ace::transport
