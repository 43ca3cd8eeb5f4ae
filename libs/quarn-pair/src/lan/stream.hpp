#pragma once
// One LAN connection's stream as the listener's coroutines use it (not part of the library's
// interface): TLS over TCP with a deadline and, once the connection is upgraded, the WebSocket
// over it. Every Beast and Asio TLS operation of the listener is compiled once, in stream.cpp,
// with one stream type and one completion type each; the coroutines that drive a connection only
// await these calls, so they instantiate none of that stack themselves.
#include "quarn_pair/error.hpp"
#include "quarn_pair/tls.hpp"

#include "quarn_http1/reader.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace quarn_pair::lan {

// The listener's TLS configuration, shared by its connections.
class TlsContext;

// TLS 1.3 only, the identity's certificate and key (which must match), no client certificates,
// and "http/1.1" as the one protocol a client may negotiate.
std::expected<std::shared_ptr<TlsContext>, error::PairError>
make_acceptor(const tls::TlsIdentity& id);

class TlsConn {
public:
    // The accepted socket keeps its executor (the connection's strand).
    TlsConn(boost::asio::ip::tcp::socket socket, TlsContext& ctx);
    ~TlsConn();
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    boost::asio::any_io_executor get_executor();

    // The deadline of the socket's reads and writes from now on, the WebSocket's included.
    void expires_after(std::chrono::steady_clock::duration d);
    void expires_never();
    // The socket's descriptor, to look at what waits on it.
    int native_handle();
    // Closes the socket; called on the connection's own executor only.
    void close() noexcept;
    // Ends the sending side: the peer reads the end of the stream.
    void shutdown_send() noexcept;

    // ---- TLS ----
    // Called, on the connection's executor, once the handshake has read a whole ClientHello;
    // cleared with nullptr.
    void on_hello(std::function<void()> fn);
    boost::asio::awaitable<boost::system::error_code> handshake();
    // Some of the bytes received, into `into`: how many, or the failure.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
    read_some(std::span<char> into);
    // All of `bytes`, or the failure.
    boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes);
    // The TLS close; its outcome does not matter to the caller.
    boost::asio::awaitable<void> shutdown();

    // ---- WebSocket, once upgraded ----
    // The handshake answering `head` (which asked for the upgrade), with "quarn.v1" as the
    // subprotocol when the client offered it; then messages are sent as text.
    boost::asio::awaitable<boost::system::error_code>
    accept_websocket(const quarn_http1::Head& head);
    // One message from the client, read and dropped.
    boost::asio::awaitable<boost::system::error_code> read_message();
    boost::asio::awaitable<boost::system::error_code> write_message(std::string_view text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quarn_pair::lan
