#include "events_ws.hpp"

#include "quarn_contract/unicode.hpp"

namespace quarn_core::server::events_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Stream = websocket::stream<asio::ip::tcp::socket>;

namespace {

bool token_list_contains(std::string_view list, std::string_view wanted) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        auto item = quarn_contract::unicode::trim_white_space(list.substr(start, comma - start));
        if (beast::iequals(item, wanted)) return true;
        start = comma + 1;
    }
    return false;
}

Response plain(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

// Reads (and drops) client frames until the connection ends, then ends the stream.
asio::awaitable<void> read_frames(std::shared_ptr<Stream> ws,
                                  events::Subscription::Interrupter stop) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buffer.consume(n);
    }
    stop();
}

} // namespace

std::optional<Response> check_handshake(const HeadRequest& request) {
    if (request.method() != http::verb::get) return plain(405, "Request method must be `GET`");
    if (!token_list_contains(request[http::field::connection], "upgrade"))
        return plain(400, "Connection header did not include 'upgrade'");
    if (!beast::iequals(request[http::field::upgrade], "websocket"))
        return plain(400, "`Upgrade` header did not include 'websocket'");
    if (request[http::field::sec_websocket_version] != "13")
        return plain(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (request.find(http::field::sec_websocket_key) == request.end())
        return plain(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

namespace {

// Counted in the server's streams for as long as it serves.
struct Joined {
    std::shared_ptr<Streams> streams;
    std::optional<std::uint64_t> id;
    Joined(std::shared_ptr<Streams> s, const Streams::Interrupter& stop)
        : streams(std::move(s)), id(streams->join(stop)) {}
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    ~Joined() {
        if (id) streams->leave(*id);
    }
};

asio::awaitable<void> pump_events(std::shared_ptr<Stream> ws, events::Subscription subscription,
                                  std::shared_ptr<Streams> streams) {
    auto executor = co_await asio::this_coro::executor;
    auto stop = subscription.interrupter();
    asio::co_spawn(executor, read_frames(ws, stop), asio::detached);
    const Joined joined(std::move(streams), stop);

    ws->text(true);
    for (;;) {
        events::Received received = co_await subscription.receive();
        const std::string* text = nullptr;
        std::string lagged_text;
        events::EventPtr event;
        if (auto* e = std::get_if<events::EventPtr>(&received)) {
            event = std::move(*e);
            text = &event->text();
        } else if (auto* lag = std::get_if<events::Lagged>(&received)) {
            quarn_json::Object payload;
            payload.emplace("missed", lag->missed);
            lagged_text = quarn_contract::envelope::event_text(
                events::Event{"core:lagged", quarn_json::Value(std::move(payload))});
            text = &lagged_text;
        } else {
            break; // closed or interrupted
        }
        auto [ec, n] =
            co_await ws->async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    // One Close frame without code or reason; whether it gets through does not matter.
    co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

} // namespace

std::optional<std::uint64_t> Streams::join(const Interrupter& stop) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            const std::uint64_t id = next_id_++;
            open_.emplace(id, stop);
            return id;
        }
    }
    stop();
    return std::nullopt;
}

void Streams::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    open_.erase(id);
}

void Streams::stop_all() {
    std::unordered_map<std::uint64_t, Interrupter> open;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        open.swap(open_);
    }
    for (auto& [id, stop] : open)
        stop();
}

asio::awaitable<void> events(CoreState state, std::shared_ptr<Streams> streams,
                             asio::ip::tcp::socket socket, HeadRequest request,
                             std::optional<std::string> cors_origin) {
    events::Subscription subscription = state.bus.subscribe();

    bool offered_v1 = false;
    for (auto it = request.find(http::field::sec_websocket_protocol);
         it != request.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
        // Items are compared exactly; the bearer item is never echoed.
        std::string_view list = it->value();
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string_view::npos) comma = list.size();
            if (quarn_contract::unicode::trim_white_space(list.substr(start, comma - start)) ==
                "quarn.v1")
                offered_v1 = true;
            start = comma + 1;
        }
    }

    auto ws = std::make_shared<Stream>(std::move(socket));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5); // also bounds the closing handshake
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->set_option(
        websocket::stream_base::decorator([offered_v1, cors_origin](websocket::response_type& res) {
            if (offered_v1) res.set(http::field::sec_websocket_protocol, "quarn.v1");
            if (cors_origin) {
                res.set(http::field::access_control_allow_origin, *cors_origin);
                res.insert(http::field::vary, "Origin");
            }
        }));
    auto [ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await pump_events(std::move(ws), std::move(subscription), std::move(streams));
}

} // namespace quarn_core::server::events_ws
