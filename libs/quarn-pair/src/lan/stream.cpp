// The LAN listener's stream: Beast's TLS stream over a TCP stream with deadlines, and Beast's
// WebSocket over that once a connection is upgraded. This is the one unit that includes them.
//
// Every operation of the TLS stack is instantiated again for each distinct handler and buffer
// type that reaches it, and the WebSocket layer brings many of both (its handshake reply, frame
// headers, control frames, teardown). So the WebSocket does not sit on the TLS stream directly
// but on `TlsLayer`, which hands each read, write and teardown on as one buffer type and one
// type-erased handler: the TLS stack is compiled once for all of them.
#include "stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/small_vector.hpp>

#include <openssl/ssl.h>

#include <functional>
#include <optional>

namespace quarn_pair::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace http1 = quarn_http1;
using boost::system::error_code;
using error::PairError;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

class TlsContext {
public:
    ssl::context ctx{ssl::context::tls_server};
};

namespace {

using Tls = beast::ssl_stream<beast::tcp_stream>;

// One completion handler type for every caller of an operation: the caller's handler behind a
// move-only function, with its executor and cancellation slot kept, so that it completes where
// and as the caller's own would.
template <class... Args> class Erased {
public:
    using executor_type = asio::any_io_executor;
    using cancellation_slot_type = asio::cancellation_slot;

    template <class Handler>
    Erased(Handler&& h, const executor_type& io)
        : executor_(asio::get_associated_executor(h, io)),
          slot_(asio::get_associated_cancellation_slot(h)), fn_(std::forward<Handler>(h)) {}

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
    void operator()(Args... args) { fn_(std::move(args)...); }

private:
    executor_type executor_;
    cancellation_slot_type slot_;
    std::move_only_function<void(Args...)> fn_;
};

using Done = Erased<error_code>;
using Moved = Erased<error_code, std::size_t>;
using WriteBuffers = boost::container::small_vector<asio::const_buffer, 8>;

// The non-template ends of `TlsLayer`: the only places the TLS stream's operations are started.
void tls_read_some(Tls& tls, asio::mutable_buffer into, Moved handler) {
    tls.async_read_some(into, std::move(handler));
}
void tls_write_some(Tls& tls, const WriteBuffers& from, Moved handler) {
    tls.async_write_some(from, std::move(handler));
}
void tls_handshake(Tls& tls, Done handler) {
    tls.async_handshake(ssl::stream_base::server, std::move(handler));
}
void tls_shutdown(Tls& tls, Done handler) {
    tls.async_shutdown(std::move(handler));
}
// The WebSocket's closing of the transport: the TLS close, then the TCP side's (Beast's own
// teardown of its TLS stream).
void tls_teardown(beast::role_type role, Tls& tls, Done handler) {
    using websocket::async_teardown;
    async_teardown(role, tls, std::move(handler));
}

// The TLS stream as the WebSocket layer and the request loop read and write it. A read hands on
// the first non-empty buffer, which is all the TLS stream reads into; a write hands on every
// buffer, which the TLS stream gathers into its records as before.
class TlsLayer {
public:
    using executor_type = asio::any_io_executor;

    explicit TlsLayer(Tls& tls) : tls_(&tls) {}
    executor_type get_executor() const noexcept { return tls_->get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() != 0) {
                first = b;
                break;
            }
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Tls* tls, asio::mutable_buffer into) {
                tls_read_some(*tls, into, Moved(std::move(handler), tls->get_executor()));
            },
            token, tls_, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        WriteBuffers from;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it)
            from.push_back(asio::const_buffer(*it));
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Tls* tls, WriteBuffers from) {
                tls_write_some(*tls, from, Moved(std::move(handler), tls->get_executor()));
            },
            token, tls_, std::move(from));
    }

    template <class Handler>
    friend void async_teardown(beast::role_type role, TlsLayer& layer, Handler&& handler) {
        tls_teardown(role, *layer.tls_, Done(std::forward<Handler>(handler), layer.get_executor()));
    }

    // The WebSocket's own deadlines close the socket through this.
    friend void beast_close_socket(TlsLayer& layer) {
        beast::close_socket(beast::get_lowest_layer(*layer.tls_));
    }

private:
    Tls* tls_;
};

using Ws = websocket::stream<TlsLayer>;
using Request = http::request<http::string_body>;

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

// Whether "quarn.v1" is among the subprotocols the client offers.
bool offers_quarn(const Request& req) {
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
    return offered;
}

// The slot of a connection's SSL object that holds its `on_hello` function.
int hello_slot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

} // namespace

std::expected<std::shared_ptr<TlsContext>, PairError> make_acceptor(const tls::TlsIdentity& id) {
    auto tls_error = [](const boost::system::system_error& e) {
        return std::unexpected(tls::tls(e.code().message()));
    };
    try {
        auto holder = std::make_shared<TlsContext>();
        auto* ctx = &holder->ctx;
        SSL_CTX* raw = ctx->native_handle();
        if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
            return std::unexpected(tls::tls("TLS 1.3 cannot be configured"));
        ctx->use_certificate(asio::buffer(id.cert_der), ssl::context::asn1);
        ctx->use_private_key(asio::buffer(id.key_der), ssl::context::asn1);
        if (SSL_CTX_check_private_key(raw) != 1)
            return std::unexpected(tls::tls("the private key does not match the certificate"));
        SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_alpn_select_cb(
            raw,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) -> int {
                static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
                unsigned char* selected = nullptr;
                if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
                    OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        SSL_CTX_set_client_hello_cb(
            raw,
            [](SSL* s, int*, void*) -> int {
                const auto* fn =
                    static_cast<std::function<void()>*>(SSL_get_ex_data(s, hello_slot()));
                if (fn && *fn) (*fn)();
                return SSL_CLIENT_HELLO_SUCCESS;
            },
            nullptr);
        return holder;
    } catch (const boost::system::system_error& e) {
        return tls_error(e);
    }
}

struct TlsConn::Impl {
    Tls tls;
    std::optional<Ws> ws; // once upgraded; declared after the stream it writes to
    beast::flat_buffer frames;
    std::function<void()> hello;

    Impl(asio::ip::tcp::socket socket, ssl::context& ctx)
        : tls(beast::tcp_stream(std::move(socket)), ctx) {
        SSL_set_ex_data(tls.native_handle(), hello_slot(), &hello);
    }
};

TlsConn::TlsConn(asio::ip::tcp::socket socket, TlsContext& ctx)
    : impl_(std::make_unique<Impl>(std::move(socket), ctx.ctx)) {}
TlsConn::~TlsConn() = default;

asio::any_io_executor TlsConn::get_executor() {
    return impl_->tls.get_executor();
}

void TlsConn::expires_after(std::chrono::steady_clock::duration d) {
    impl_->tls.next_layer().expires_after(d);
}

void TlsConn::expires_never() {
    impl_->tls.next_layer().expires_never();
}

int TlsConn::native_handle() {
    return beast::get_lowest_layer(impl_->tls).socket().native_handle();
}

void TlsConn::close() noexcept {
    error_code ignored;
    beast::get_lowest_layer(impl_->tls).socket().close(ignored);
}

void TlsConn::shutdown_send() noexcept {
    error_code ignored;
    beast::get_lowest_layer(impl_->tls)
        .socket()
        .shutdown(asio::socket_base::shutdown_send, ignored);
}

void TlsConn::on_hello(std::function<void()> fn) {
    impl_->hello = std::move(fn);
}

// The initiations are named first: g++ 12 destroys a lambda temporary of a co_await operand twice.
asio::awaitable<error_code> TlsConn::handshake() {
    auto start = [](auto handler, Tls* tls) {
        tls_handshake(*tls, Done(std::move(handler), tls->get_executor()));
    };
    auto [ec] = co_await asio::async_initiate<decltype(tuple), void(error_code)>(
        std::move(start), tuple, &impl_->tls);
    co_return ec;
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsConn::read_some(std::span<char> into) {
    TlsLayer layer(impl_->tls);
    auto [ec, n] = co_await layer.async_read_some(asio::buffer(into.data(), into.size()), tuple);
    co_return std::pair{ec, n};
}

asio::awaitable<error_code> TlsConn::write(std::string_view bytes) {
    TlsLayer layer(impl_->tls);
    auto [ec, n] = co_await asio::async_write(layer, asio::buffer(bytes), tuple);
    co_return ec;
}

asio::awaitable<void> TlsConn::shutdown() {
    auto start = [](auto handler, Tls* tls) {
        tls_shutdown(*tls, Done(std::move(handler), tls->get_executor()));
    };
    co_await asio::async_initiate<decltype(tuple), void(error_code)>(std::move(start), tuple,
                                                                     &impl_->tls);
}

asio::awaitable<error_code> TlsConn::accept_websocket(const http1::Head& head) {
    const Request req = head_request(head);
    const bool offered = offers_quarn(req);
    impl_->tls.next_layer().expires_never();
    auto& ws = impl_->ws.emplace(impl_->tls);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
        if (offered) res.set(http::field::sec_websocket_protocol, "quarn.v1");
    }));
    auto [ec] = co_await ws.async_accept(req, tuple);
    if (!ec) ws.text(true);
    co_return ec;
}

asio::awaitable<error_code> TlsConn::read_message() {
    auto [ec, n] = co_await impl_->ws->async_read(impl_->frames, tuple);
    if (!ec) impl_->frames.consume(n);
    co_return ec;
}

asio::awaitable<error_code> TlsConn::write_message(std::string_view text) {
    auto [ec, n] = co_await impl_->ws->async_write(asio::buffer(text), tuple);
    co_return ec;
}

namespace events {

bool asks_upgrade(const http1::Head& head) {
    return websocket::is_upgrade(head_request(head));
}

} // namespace events

} // namespace quarn_pair::lan
