// The LAN listener's event stream: the WebSocket handshake with the "quarn.v1" subprotocol, then
// the device's allowed events, a "core:lagged" notice for those missed, and a close frame when the
// device is revoked or the listener stops.
#include "events.hpp"

#include "quarn_pair/scope.hpp"

#include "quarn_async/watch.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_json/writer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

namespace quarn_pair::lan::events {

namespace asio = boost::asio;
namespace http1 = quarn_http1;
using guard::LanState;

namespace {

struct StreamFlags {
    std::atomic<bool> revoked{false}, shutdown{false}, gone{false};
};

// Awaited results are named before they are tested: with the co_await in the condition, g++ 12
// freed the awaited call's frame while it still ran.
asio::awaitable<void> read_frames(std::shared_ptr<TlsConn> ws, std::shared_ptr<StreamFlags> flags,
                                  quarn_core::events::Subscription::Interrupter wake) {
    for (;;) {
        const auto ec = co_await ws->read_message();
        if (ec) break;
    }
    flags->gone = true;
    wake();
}

asio::awaitable<void> watch_notices(quarn_core::events::Subscription notices,
                                    std::shared_ptr<service::PairService> service,
                                    std::string device_id, std::shared_ptr<StreamFlags> flags,
                                    quarn_core::events::Subscription::Interrupter wake) {
    for (;;) {
        auto r = co_await notices.receive();
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&r)) {
            auto n = service::types::notice_from_value((*e)->event().payload);
            const auto* rev = n ? std::get_if<service::types::Revoked>(&*n) : nullptr;
            if (rev && rev->device_id == device_id) break;
            continue;
        }
        if (std::holds_alternative<quarn_core::events::Lagged>(r)) {
            if (!service->device_active(device_id)) break;
            continue;
        }
        co_return; // closed or interrupted
    }
    flags->revoked = true;
    wake();
}

asio::awaitable<void> watch_stop(quarn_async::WatchReceiver<bool> stop,
                                 std::shared_ptr<StreamFlags> flags,
                                 quarn_core::events::Subscription::Interrupter wake) {
    try {
        co_await stop.wait_for([](bool raised) { return raised; });
    } catch (const boost::system::system_error&) {
        co_return;
    }
    flags->shutdown = true;
    wake();
}

asio::awaitable<void> pump(std::shared_ptr<TlsConn> ws, service::types::DeviceCtx device,
                           quarn_core::events::Subscription events,
                           quarn_core::events::Subscription notices, LanState state) {
    auto executor = co_await asio::this_coro::executor;
    const auto filter = scope::ScopeFilter::from_scopes(device.scopes);
    auto flags = std::make_shared<StreamFlags>();
    auto wake = events.interrupter();
    auto stop_notices = notices.interrupter();
    // The close frame is written as it stands and the connection ends: the pump does not wait
    // for the phone's answering close frame, which the WebSocket layer's own close would.
    auto close = [&](std::uint16_t code, std::string_view reason) -> asio::awaitable<void> {
        std::string frame;
        frame += static_cast<char>(0x88);
        frame += static_cast<char>(2 + reason.size());
        frame += static_cast<char>(code >> 8);
        frame += static_cast<char>(code & 0xFF);
        frame += reason;
        ws->expires_after(std::chrono::seconds(5));
        co_await ws->write(frame);
        // Nothing more is sent; the frame reader drains the phone's answer until it hangs up or
        // the deadline above passes, and the connection closes with it.
        ws->shutdown_send();
    };
    if (!state.service->device_active(device.device_id)) {
        stop_notices();
        co_await close(4401, "device_revoked");
        co_return;
    }
    asio::co_spawn(executor, read_frames(ws, flags, wake), asio::detached);
    asio::co_spawn(executor,
                   watch_notices(std::move(notices), state.service, device.device_id, flags, wake),
                   asio::detached);
    auto stop_rx = state.stop->subscribe();
    auto cancel_stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor, watch_stop(stop_rx, flags, wake),
        asio::bind_cancellation_slot(cancel_stop->slot(), [cancel_stop](std::exception_ptr) {}));
    for (;;) {
        if (flags->revoked) {
            co_await close(4401, "device_revoked");
            break;
        }
        if (flags->shutdown || state.stop->get()) {
            co_await close(1001, "shutdown");
            break;
        }
        if (flags->gone) break;
        auto r = co_await events.receive();
        std::string text;
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&r)) {
            if (!filter.allows_event((*e)->event().channel)) continue;
            text = (*e)->text();
        } else if (auto* lag = std::get_if<quarn_core::events::Lagged>(&r)) {
            quarn_json::Object payload;
            payload.emplace("missed", lag->missed);
            text = quarn_contract::envelope::event_text(
                {"core:lagged", quarn_json::Value(std::move(payload))});
        } else if (std::holds_alternative<quarn_core::events::Closed>(r)) {
            co_await close(1001, "shutdown");
            break;
        } else {
            continue; // interrupted: the flags say why
        }
        const auto ec = co_await ws->write_message(text);
        if (ec) break;
    }
    stop_notices();
    cancel_stop->emit(asio::cancellation_type::terminal);
}

} // namespace

asio::awaitable<void> route(std::shared_ptr<TlsConn> conn, const http1::Head& head,
                            service::types::DeviceCtx device, LanState state,
                            std::shared_ptr<CloseSlot> slot) {
    auto events = state.forward->subscribe();
    auto notices = state.service->notices();
    slot->fn = [weak = std::weak_ptr<TlsConn>(conn)] {
        if (auto c = weak.lock()) c->close();
    };
    const auto ec = co_await conn->accept_websocket(head);
    if (ec) co_return;
    co_await pump(std::move(conn), std::move(device), std::move(events), std::move(notices),
                  std::move(state));
}

} // namespace quarn_pair::lan::events
