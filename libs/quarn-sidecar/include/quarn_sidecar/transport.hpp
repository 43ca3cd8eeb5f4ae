#pragma once
// The only way Core code speaks HTTP to a plug-in sidecar: requests addressed by plug-in id,
// sent to the sidecar's loopback port with its session header, under a time limit, an optional
// cancellation flag and an optional body cap. The supervisor is the production implementation;
// users take a shared SidecarTransport so that tests can give them a double.
#include "quarn_sidecar/timing.hpp"
#include "quarn_sidecar/transport/error.hpp"
#include "quarn_sidecar/transport/limits.hpp"
#include "quarn_sidecar/transport/request.hpp"
#include "quarn_sidecar/transport/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace quarn_sidecar::transport {

using request::TransportCancel;
using request::TransportRequest;
using response::RawResponse;
using response::TransportResponse;
using response::TransportStream;

// Usable from any thread; shared between tasks.
class SidecarTransport {
public:
    virtual ~SidecarTransport() = default;

    // One exchange up to the response head; only the client's own bounds (the byte cap and the
    // deadline that follow from the request) apply, not the cancellation flag.
    virtual boost::asio::awaitable<std::expected<RawResponse, TransportError>>
    dispatch(std::string plugin_id, TransportRequest request) = 0;

    // `dispatch` under the request's limits; the body is then read chunk by chunk under the same
    // limits and cap.
    virtual boost::asio::awaitable<std::expected<TransportStream, TransportError>>
    open(std::string plugin_id, TransportRequest request);

    // `open`, then the whole body.
    virtual boost::asio::awaitable<std::expected<TransportResponse, TransportError>>
    request(std::string plugin_id, TransportRequest request);

protected:
    // The clock of the limits.
    virtual std::shared_ptr<timing::Timing> limits_timing() const {
        return timing::system_timing();
    }
};

// A transport bound to one plug-in id.
class BoundTransport {
public:
    BoundTransport(std::string plugin_id, std::shared_ptr<SidecarTransport> transport)
        : plugin_id_(std::move(plugin_id)), transport_(std::move(transport)) {}

    const std::string& plugin_id() const noexcept { return plugin_id_; }
    boost::asio::awaitable<std::expected<TransportResponse, TransportError>>
    request(TransportRequest request) const {
        return transport_->request(plugin_id_, std::move(request));
    }

private:
    std::string plugin_id_;
    std::shared_ptr<SidecarTransport> transport_;
};

} // namespace quarn_sidecar::transport
