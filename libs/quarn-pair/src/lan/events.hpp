#pragma once
// The LAN listener's event stream as its connections hand it over (not part of the library's
// interface): a connection whose request asked for the upgrade becomes a WebSocket that carries
// the device's allowed events until the device is revoked, the listener stops or the phone goes.
#include "routes.hpp"
#include "stream.hpp"

#include <functional>
#include <memory>

namespace quarn_pair::lan {

// How to close one connection's socket, whatever it is wrapped in now. Used only on the
// connection's own strand.
struct CloseSlot {
    std::function<void()> fn;
};

namespace events {

// Takes the stream over: the handshake answering `head`, then the events.
boost::asio::awaitable<void> route(std::shared_ptr<TlsConn> conn, const quarn_http1::Head& head,
                                   service::types::DeviceCtx device, guard::LanState state,
                                   std::shared_ptr<CloseSlot> slot);

} // namespace events

} // namespace quarn_pair::lan
