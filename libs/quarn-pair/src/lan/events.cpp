// The LAN listener's event stream: the WebSocket handshake with the "quarn.v1" subprotocol, then
// the device's allowed events, a "core:lagged" notice for those missed, and a close frame when the
// device is revoked or the listener stops.
#include "events.hpp"

#include "quarn_pair/scope.hpp"

#include "quarn_async/watch.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_json/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

namespace quarn_pair::lan::events {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace http1 = quarn_http1;
using guard::LanState;
using Request = http::request<http::string_body>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A request read by the bounded reader as a message of the HTTP library, which the WebSocket
// handshake is read and answered with.
Request head_request(const http1::Head& head) {
    Request req;
    req.method_string(head.method);
    req.target(head.target);
    req.version(10 + static_cast<int>(head.minor));
    for (const auto& f : head.fields)
        req.insert(f.name, f.value);
    return req;
}

using Ws = websocket::stream<Tls>;

struct StreamFlags {
    std::atomic<bool> revoked{false}, shutdown{false}, gone{false};
};

asio::awaitable<void> read_frames(std::shared_ptr<Ws> ws, std::shared_ptr<StreamFlags> flags,
                                  quarn_core::events::Subscription::Interrupter wake) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, tuple);
        if (ec) break;
        buffer.consume(n);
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

asio::awaitable<void> pump(std::shared_ptr<Ws> ws, service::types::DeviceCtx device,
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
        ws->next_layer().next_layer().expires_after(std::chrono::seconds(5));
        co_await asio::async_write(ws->next_layer(), asio::buffer(frame), tuple);
        // Nothing more is sent; the frame reader drains the phone's answer until it hangs up or
        // the deadline above passes, and the connection closes with it.
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(asio::socket_base::shutdown_send, ignored);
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
    ws->text(true);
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
        auto [ec, n] = co_await ws->async_write(asio::buffer(text), tuple);
        if (ec) break;
    }
    stop_notices();
    cancel_stop->emit(asio::cancellation_type::terminal);
}

} // namespace

bool asks_upgrade(const http1::Head& head) {
    return websocket::is_upgrade(head_request(head));
}

asio::awaitable<void> route(Tls stream, const http1::Head& head, service::types::DeviceCtx device,
                            LanState state, std::shared_ptr<CloseSlot> slot) {
    const Request req = head_request(head);
    auto events = state.forward->subscribe();
    auto notices = state.service->notices();
    bool offered = false;
    for (auto it = req.find(http::field::sec_websocket_protocol);
         it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
        std::string_view list(it->value().data(), it->value().size());
        std::size_t start = 0;
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            if (comma == std::string_view::npos) comma = list.size();
            auto item = list.substr(start, comma - start);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            offered = offered || item == "quarn.v1";
            start = comma + 1;
        }
    }
    stream.next_layer().expires_never();
    auto ws = std::make_shared<Ws>(std::move(stream));
    slot->fn = [weak = std::weak_ptr<Ws>(ws)] {
        if (auto w = weak.lock()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*w).socket().close(ignored);
        }
    };
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
        if (offered) res.set(http::field::sec_websocket_protocol, "quarn.v1");
    }));
    auto [ec] = co_await ws->async_accept(req, tuple);
    if (ec) co_return;
    co_await pump(std::move(ws), std::move(device), std::move(events), std::move(notices),
                  std::move(state));
}

} // namespace quarn_pair::lan::events
