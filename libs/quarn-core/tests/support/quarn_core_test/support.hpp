#pragma once
// Shared pieces of the Core tests: a multi-threaded run time, a captured log, a raw HTTP/1.1
// client over real sockets and a server started on 127.0.0.1 port 0.
#include "quarn_core/server.hpp"
#include "quarn_core/tracing.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/run_sync.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::test {

class Runtime {
public:
    explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_)
            t.join();
        // A blocking job started from this context still posts its result here: the context
        // must outlive it.
        quarn_async::wait_blocking_idle();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    template <class F> auto run(F make_op) {
        return quarn_async::run_sync(io_.get_executor(), std::move(make_op));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

struct LoggedEvent {
    quarn_log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields; // as text_of renders them
};

// Texts as they are, numbers and flags as std::to_string renders them, anything else as JSON.
inline std::string text_of(const quarn_json::Value& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_bool()) return std::to_string(value.get_bool());
    if (value.is_int64()) return std::to_string(value.get_int64());
    if (value.is_uint64()) return std::to_string(value.get_uint64());
    if (value.is_double()) return std::to_string(value.get_double());
    return quarn_json::to_string(value);
}

// Records every event of the process-wide sink while it lives.
class LogCapture {
    struct Sink : quarn_log::Sink {
        std::mutex mutex;
        std::vector<LoggedEvent> events;
        void event(quarn_log::Level level, std::string_view target, std::string_view message,
                   const quarn_log::Fields& fields) override {
            LoggedEvent out{level, std::string(target), std::string(message), {}};
            for (const auto& [name, value] : fields)
                out.fields[name] = text_of(value);
            std::lock_guard lock(mutex);
            events.push_back(std::move(out));
        }
    };

public:
    LogCapture() : sink_(std::make_shared<Sink>()), scope_(sink_) {}
    std::vector<LoggedEvent> events() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->events;
    }
    std::vector<LoggedEvent> at(quarn_log::Level level) const {
        std::vector<LoggedEvent> out;
        for (auto& e : events())
            if (e.level == level) out.push_back(e);
        return out;
    }

private:
    std::shared_ptr<Sink> sink_;
    quarn_log::ScopedSink scope_;
};

struct HttpReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // lower-case names
    std::string body;
    bool closed = false; // the server closed the connection after it

    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
    std::string header_or(std::string_view name, std::string fallback = "<none>") const {
        auto* h = header(name);
        return h ? *h : fallback;
    }
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (n == name) out.push_back(v);
        return out;
    }
};

// A plain blocking HTTP/1.1 client that sends exactly the bytes it is given.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : RawClient(port, Unconnected{}) { connect(); }
    // Opens the socket now and connects later (`connect`): a test that runs the process out of
    // descriptors opens its clients first.
    struct Unconnected {};
    RawClient(std::uint16_t port, Unconnected) : port_(port), socket_(io_) {
        socket_.open(boost::asio::ip::tcp::v4());
        timeval tv{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void connect() { socket_.connect({boost::asio::ip::address_v4::loopback(), port_}); }
    // Write errors are ignored: a server may answer and stop reading before a long body ends.
    void send(std::string_view bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    }
    // Reads one response (by content-length, else until the connection closes); the reply to a
    // HEAD request has no body whatever its content-length says.
    HttpReply read(bool head_request = false) {
        HttpReply r;
        boost::system::error_code ec;
        std::size_t head_end = 0;
        // A signal to the test process (a child sidecar ending) interrupts the blocking read; what
        // came so far stays in the buffer, so the read goes on.
        do {
            ec.clear();
            head_end =
                boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buf_), "\r\n\r\n", ec);
        } while (ec == boost::asio::error::interrupted);
        if (ec) throw std::runtime_error("no response head: " + ec.message());
        std::string head = buf_.substr(0, head_end);
        buf_.erase(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
        std::size_t pos = line_end + 2;
        std::optional<std::size_t> length;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == pos) break;
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            if (name == "content-length") length = std::stoul(value);
            if (name == "connection" && value == "close") r.closed = true;
            r.headers.emplace_back(name, value);
        }
        if (r.status == 101 || r.status == 204 || r.status == 100 || head_request) return r;
        if (length) {
            do {
                ec.clear();
                if (buf_.size() < *length)
                    boost::asio::read(socket_, boost::asio::dynamic_buffer(buf_),
                                      boost::asio::transfer_exactly(*length - buf_.size()), ec);
            } while (ec == boost::asio::error::interrupted);
            r.body = buf_.substr(0, *length);
            buf_.erase(0, *length);
        } else {
            boost::asio::read(socket_, boost::asio::dynamic_buffer(buf_), ec);
            r.body = std::move(buf_);
            buf_.clear();
        }
        return r;
    }
    HttpReply roundtrip(std::string_view bytes) {
        send(bytes);
        return read();
    }
    // As roundtrip, but nothing when no answer has begun within `limit` or none comes.
    std::optional<HttpReply> roundtrip_within(std::string_view bytes,
                                              std::chrono::milliseconds limit) {
        send(bytes);
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (buf_.empty() && ::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        try {
            return read();
        } catch (const std::runtime_error&) {
            return std::nullopt; // closed without an answer
        }
    }
    // True when the server has closed the connection (reads end of stream).
    bool at_eof() {
        char c;
        boost::system::error_code ec;
        socket_.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    // Waits up to `limit` for the server to close the connection; false when it is still open
    // then, or when it sent something instead.
    bool closed_within(std::chrono::milliseconds limit) {
        if (!buf_.empty()) return false;
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

private:
    std::uint16_t port_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buf_;
};

// A request in text form: method, path, headers in order, optional body (content-length added).
inline std::string request_text(std::string_view method, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::string_view body = {}, bool add_length = true) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [n, v] : headers)
        out += n + ": " + v + "\r\n";
    if (add_length && (!body.empty() || method == "POST"))
        out += "content-length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// A Core server on 127.0.0.1 port 0.
class TestServer {
public:
    explicit TestServer(Runtime& rt, server::CoreConfig config = {},
                        std::shared_ptr<server::shell_http::ShellRoutes> shell = nullptr,
                        std::shared_ptr<server::MediaRoutes> media = nullptr)
        : rt_(rt), registry(registry::Registry::create()), bus(16) {
        agent = config.agent_token;
        auto reg = registry;
        auto b = bus;
        auto started = rt.run(
            [&]() { return server::serve_with_media(std::move(config), reg, b, media, shell); });
        if (!started) throw std::runtime_error(started.error().display());
        running.emplace(std::move(*started));
    }
    ~TestServer() { stop(); }
    void stop() {
        if (!running) return;
        auto r = std::move(*running);
        running.reset();
        auto moved = std::make_shared<server::RunningCore>(std::move(r));
        auto result = rt_.run([moved]() { return moved->shutdown(); });
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    }
    std::uint16_t port() const { return running->addr().port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    const std::string& token() const { return running->token(); }

    Runtime& rt_;
    std::shared_ptr<registry::Registry> registry;
    events::EventBus bus;
    agent_token::AgentToken agent;
    std::optional<server::RunningCore> running;
};

// The sibling listener on 127.0.0.1 (a free port) over a fresh Core state, answering `routes`.
inline server::RunningCore serve_sibling(Runtime& rt,
                                         std::shared_ptr<vexlo::SiblingRoutes> routes) {
    boost::asio::ip::tcp::acceptor acceptor(rt.executor(),
                                            {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    auto state =
        server::CoreState::create(registry::Registry::create(), events::EventBus(),
                                  auth::generate_token(), origin::OriginPolicy::defaults(), port);
    auto started = server::serve_state(std::move(acceptor), state.with_vexlo(std::move(routes)));
    if (!started) throw std::runtime_error(started.error().display());
    return std::move(*started);
}

} // namespace quarn_core::test
