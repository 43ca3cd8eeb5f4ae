#pragma once
// A blocking WebSocket client for the event stream tests and the fan-out benchmark.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn_core::test {

class WsClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Connects and shakes hands; `ok()` tells whether the server switched protocols.
    WsClient(std::uint16_t port, Headers headers, int receive_buffer = 0) : ws_(io_) {
        auto& socket = ws_.next_layer();
        socket.open(boost::asio::ip::tcp::v4());
        if (receive_buffer > 0)
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                         sizeof receive_buffer);
        timeval tv{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        ws_.set_option(boost::beast::websocket::stream_base::decorator(
            [headers](boost::beast::websocket::request_type& req) {
                for (const auto& [n, v] : headers)
                    req.insert(n, v);
            }));
        boost::system::error_code ec;
        ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/v1/events", ec);
        ok_ = !ec;
    }
    bool ok() const { return ok_; }
    unsigned status() const { return response_.result_int(); }
    std::string subprotocol() const {
        auto it = response_.find(boost::beast::http::field::sec_websocket_protocol);
        return it == response_.end() ? std::string() : std::string(it->value());
    }
    // The next text frame, or nothing when the stream ended (see `closed_by_server`).
    std::optional<std::string> read() {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer, last_error_);
        if (last_error_) return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }
    // The server sent a Close frame.
    bool closed_by_server() const { return last_error_ == boost::beast::websocket::error::closed; }
    boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }
    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }
    void close() {
        boost::system::error_code ec;
        ws_.close(boost::beast::websocket::close_code::normal, ec);
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::websocket::response_type response_;
    boost::system::error_code last_error_;
    bool ok_ = false;
};

} // namespace quarn_core::test
