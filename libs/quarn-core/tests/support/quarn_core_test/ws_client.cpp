#include "quarn_core_test/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

namespace quarn_core::test {

namespace websocket = boost::beast::websocket;

struct WsClient::Impl {
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws{io};
    websocket::response_type response;
    boost::system::error_code last_error;
    bool ok = false;
};

WsClient::WsClient(std::uint16_t port, Headers headers, int receive_buffer)
    : impl_(std::make_unique<Impl>()) {
    auto& socket = impl_->ws.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0)
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                     sizeof receive_buffer);
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [n, v] : headers)
            req.insert(n, v);
    }));
    boost::system::error_code ec;
    impl_->ws.handshake(impl_->response, "127.0.0.1:" + std::to_string(port), "/v1/events", ec);
    impl_->ok = !ec;
}

WsClient::~WsClient() = default;

bool WsClient::ok() const {
    return impl_->ok;
}

unsigned WsClient::status() const {
    return impl_->response.result_int();
}

std::string WsClient::subprotocol() const {
    auto it = impl_->response.find(boost::beast::http::field::sec_websocket_protocol);
    return it == impl_->response.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> WsClient::read() {
    boost::beast::flat_buffer buffer;
    impl_->ws.read(buffer, impl_->last_error);
    if (impl_->last_error) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
}

bool WsClient::closed_by_server() const {
    return impl_->last_error == websocket::error::closed;
}

std::uint16_t WsClient::close_code() const {
    return impl_->ws.reason().code;
}

void WsClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(boost::asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(boost::asio::buffer(bytes));
}

void WsClient::close() {
    boost::system::error_code ec;
    impl_->ws.close(websocket::close_code::normal, ec);
}

} // namespace quarn_core::test
