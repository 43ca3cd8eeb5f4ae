// The only translation unit of the tests that includes Beast and Asio SSL.
#include "stub_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// Beast's content_length() trips a false -Wmaybe-uninitialized in g++ 12 under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include <mutex>
#include <thread>

namespace quarn_storage::testing::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// Ends only when the server's io_context is stopped and the coroutine destroyed.
asio::awaitable<void> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(use_awaitable);
}

std::string path_of(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.starts_with(scheme)) {
            const auto slash = target.find('/', scheme.size());
            return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
        }
    }
    return std::string(target);
}

// Keeps the request's header lines in wire order (Beast's own field container groups
// repeated names together, which would hide the order a client sent them in).
class WireParser final : public http::basic_parser<true> {
public:
    StubRequest request;

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                         beast::error_code&) override {
        request.method = std::string(method);
        request.target = std::string(target);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        request.headers.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

// Runs an io_context on its own thread. Coroutines still running when it stops are destroyed
// with the io_context, after the members declared behind the Loop.
class Loop {
public:
    Loop() : ioc_(std::make_unique<asio::io_context>()) {}
    void start() {
        thread_ = std::thread([this] { ioc_->run(); });
    }
    void stop() {
        ioc_->stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context& ioc() { return *ioc_; }

private:
    std::unique_ptr<asio::io_context> ioc_;
    std::thread thread_;
};

} // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t StubRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        n += iequals(h.first, name) ? 1 : 0;
    return n;
}

// ---- Server ----------------------------------------------------------------------------------

struct StubServer::Impl {
    Loop loop;
    tcp::acceptor acceptor{loop.ioc()};
    std::optional<asio::ssl::context> tls;
    StubHandler handler;
    mutable std::mutex mutex;
    std::vector<StubRequest> requests;
    std::vector<StubExchange> exchanges;

    void progress(std::size_t index, std::size_t sent) {
        std::lock_guard lock(mutex);
        exchanges[index].body_sent = sent;
    }
    void finish(std::size_t index, bool client_gone) {
        std::lock_guard lock(mutex);
        exchanges[index].finished = true;
        exchanges[index].client_gone = client_gone;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
            // Head and body go out as separate writes; without this the second waits for the
            // client's delayed acknowledgement.
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(loop.ioc(), connection(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        try {
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
                co_await serve(stream);
            } else {
                co_await serve(socket);
            }
        } catch (const std::exception&) {
            // The client went away; nothing to report.
        }
    }

    template <class Stream> asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            WireParser parser;
            parser.body_limit(64 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, use_awaitable);
            StubRequest r = std::move(parser.request);
            r.path = path_of(r.target);
            {
                std::lock_guard lock(mutex);
                requests.push_back(r);
            }
            const StubReply reply = handler(r);
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                index = exchanges.size();
                exchanges.push_back({r.path, reply.body_bytes().size(), 0, false, false});
            }
            bool keep = false;
            try {
                keep = co_await write_reply(stream, reply, index);
            } catch (...) {
                finish(index, true);
                throw;
            }
            finish(index, false);
            if (!keep || !parser.keep_alive()) {
                beast::get_lowest_layer(stream).close();
                co_return;
            }
        }
    }

    template <class Stream>
    asio::awaitable<bool> write_reply(Stream& stream, const StubReply& reply, std::size_t index) {
        if (reply.never_answer) co_await forever();
        if (reply.head_delay.count() > 0) co_await pause(reply.head_delay);
        if (reply.raw) {
            co_await asio::async_write(stream, asio::buffer(*reply.raw), use_awaitable);
            // A write to a client that has gone throws, which ends the connection.
            while (reply.raw_repeat)
                co_await asio::async_write(stream, asio::buffer(*reply.raw_repeat), use_awaitable);
            co_return false;
        }
        const std::string& body = reply.body_bytes();
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
        bool has_length = false;
        for (const auto& [n, v] : reply.headers) {
            head += n + ": " + v + "\r\n";
            has_length = has_length || iequals(n, "content-length");
        }
        switch (reply.framing) {
        case StubReply::Framing::Length:
            if (!has_length) head += fmt::format("Content-Length: {}\r\n", body.size());
            break;
        case StubReply::Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case StubReply::Framing::Close:
            head += "Connection: close\r\n";
            break;
        }
        head += "\r\n";
        co_await asio::async_write(stream, asio::buffer(head), use_awaitable);

        const std::size_t piece =
            reply.piece == 0 ? std::max<std::size_t>(body.size(), 1) : reply.piece;
        std::size_t sent = 0;
        while (sent < body.size()) {
            if (reply.stall_after && sent >= *reply.stall_after) co_await forever();
            if (reply.close_after && sent >= *reply.close_after) co_return false;
            if (reply.gap.count() > 0) co_await pause(reply.gap);
            std::size_t n = std::min(piece, body.size() - sent);
            if (reply.stall_after) n = std::min(n, *reply.stall_after - sent);
            if (reply.close_after) n = std::min(n, *reply.close_after - sent);
            const std::string_view out(body.data() + sent, n);
            if (reply.framing == StubReply::Framing::Chunked) {
                const std::string size_line = fmt::format("{:x}\r\n", n);
                co_await asio::async_write(stream, asio::buffer(size_line), use_awaitable);
                co_await asio::async_write(stream, asio::buffer(out), use_awaitable);
                co_await asio::async_write(stream, asio::buffer(std::string_view("\r\n")),
                                           use_awaitable);
            } else {
                co_await asio::async_write(stream, asio::buffer(out), use_awaitable);
            }
            sent += n;
            progress(index, sent);
        }
        if (reply.stall_after) co_await forever();
        if (reply.close_after) co_return false;
        if (reply.framing == StubReply::Framing::Chunked) {
            co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                       use_awaitable);
        }
        co_return reply.framing != StubReply::Framing::Close;
    }
};

StubServer::StubServer(StubHandler handler, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (tls) {
        auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(tls->cert_pem));
        ctx.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->loop.ioc(), impl_->accept_loop(), asio::detached);
    impl_->loop.start();
}

StubServer::~StubServer() {
    impl_->loop.stop();
}

std::uint16_t StubServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string StubServer::base_url(std::string_view host) const {
    return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", host, port());
}

std::vector<StubRequest> StubServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t StubServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

std::vector<StubExchange> StubServer::exchanges() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->exchanges;
}

// ---- Proxy -----------------------------------------------------------------------------------

struct StubProxy::Impl {
    Loop loop;
    tcp::acceptor acceptor{loop.ioc()};
    std::uint16_t upstream = 0;
    mutable std::mutex mutex;
    std::vector<std::string> lines;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
            // Head and body go out as separate writes; without this the second waits for the
            // client's delayed acknowledgement.
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(loop.ioc(), connection(std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
        std::array<char, 16384> buf{};
        for (;;) {
            const std::size_t n = co_await from.async_read_some(asio::buffer(buf), use_awaitable);
            co_await asio::async_write(to, asio::buffer(buf.data(), n), use_awaitable);
        }
    }

    asio::awaitable<void> connection(tcp::socket client) {
        try {
            std::string buf;
            const std::size_t n = co_await asio::async_read_until(client, asio::dynamic_buffer(buf),
                                                                  "\r\n\r\n", use_awaitable);
            const std::string line = buf.substr(0, buf.find("\r\n"));
            {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            tcp::socket up(client.get_executor());
            const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), upstream);
            co_await up.async_connect(target, use_awaitable);
            if (line.starts_with("CONNECT ")) {
                buf.erase(0, n);
                co_await asio::async_write(
                    client,
                    asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                    use_awaitable);
            }
            if (!buf.empty()) co_await asio::async_write(up, asio::buffer(buf), use_awaitable);
            using namespace asio::experimental::awaitable_operators;
            co_await (pipe(client, up) || pipe(up, client));
        } catch (const std::exception&) {
        }
    }
};

StubProxy::StubProxy(std::uint16_t upstream_port) : impl_(std::make_unique<Impl>()) {
    impl_->upstream = upstream_port;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->loop.ioc(), impl_->accept_loop(), asio::detached);
    impl_->loop.start();
}

StubProxy::~StubProxy() {
    impl_->loop.stop();
}

std::uint16_t StubProxy::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string StubProxy::url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

std::vector<std::string> StubProxy::request_lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

} // namespace quarn_storage::testing::net
