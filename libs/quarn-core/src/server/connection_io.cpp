#include "connection_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace quarn_core::server {

asio::awaitable<bool> read_first_bytes(Conn& conn, beast::flat_buffer& buffer) {
    for (;;) {
        auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        const auto into = buffer.prepare(16 * 1024);
        ssize_t n = 0;
        int error = 0;
        {
            std::lock_guard lock(conn.descriptor);
            const auto idle_since = conn.since.load(std::memory_order_relaxed);
            enter(conn, Phase::Head);
            n = ::recv(conn.socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
            error = errno;
            if (n <= 0) { // nothing after all: idle again, as long as before
                conn.phase.store(Phase::Idle, std::memory_order_relaxed);
                conn.since.store(idle_since, std::memory_order_relaxed);
            }
        }
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
            co_return true;
        }
        if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)) co_return false;
    }
}

http::response<http::string_body> to_beast(Response r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (auto& [name, value] : r.headers)
        res.insert(name, value);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

namespace {

// A client that stops reading a streamed body for this long loses the connection, so an open
// file and a connection are never held without end.
constexpr auto kStreamStall = std::chrono::seconds(120);

bool expects_continue(const http::request<http::empty_body>& req) {
    return beast::iequals(req[http::field::expect], "100-continue");
}

} // namespace

asio::awaitable<bool> write_declared(tcp::socket& socket, Response r, unsigned version,
                                     bool keep_alive) {
    http::response<http::buffer_body> res{static_cast<http::status>(r.status), version};
    std::optional<std::uint64_t> declared;
    for (auto& [name, value] : r.headers) {
        res.insert(name, value);
        if (beast::iequals(name, "content-length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size()) declared = n;
        }
    }
    // Without a declared length only the end of the connection can end a streamed body.
    if (r.stream && !declared) keep_alive = false;
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = r.stream != nullptr;
    http::response_serializer<http::buffer_body> serializer{res};

    asio::steady_timer stall(socket.get_executor());
    auto watch = [&stall, &socket] {
        stall.expires_after(kStreamStall);
        stall.async_wait([&socket](boost::system::error_code ec) {
            if (!ec) {
                boost::system::error_code ignored;
                socket.cancel(ignored);
            }
        });
    };
    auto write = [&]() -> asio::awaitable<bool> {
        watch();
        auto [ec, n] =
            co_await http::async_write(socket, serializer, asio::as_tuple(asio::use_awaitable));
        stall.cancel();
        co_return !ec || ec == http::error::need_buffer;
    };

    {
        auto [ec, n] = co_await http::async_write_header(socket, serializer,
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    std::uint64_t sent = 0;
    bool whole = true;
    if (r.stream) {
        for (;;) {
            auto next = r.stream->next();
            auto piece = co_await std::move(next);
            if (!piece) co_return false; // the reply is cut short
            if (piece->empty()) break;
            std::size_t size = piece->size();
            if (declared && sent + size > *declared)
                size = static_cast<std::size_t>(*declared - sent);
            res.body().data = piece->data();
            res.body().size = size;
            res.body().more = true;
            auto writing = write();
            if (!co_await std::move(writing)) co_return false;
            sent += size;
            if (declared && sent == *declared) break;
        }
        whole = !declared || sent == *declared;
    }
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto finishing = write();
    if (!co_await std::move(finishing)) co_return false;
    co_return keep_alive&& whole;
}

asio::awaitable<BodyRead> read_body(Conn& conn, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& head, std::size_t limit,
                                    std::chrono::milliseconds idle) {
    tcp::socket& socket = conn.socket;
    BodyRead out;
    if (head.is_done()) co_return out;
    if (auto declared = head.content_length(); declared && *declared > limit) {
        out.status = BodyStatus::TooLarge;
        co_return out;
    }
    if (expects_continue(head.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        arm(conn, idle);
        co_await asio::async_write(socket, asio::buffer(kContinue),
                                   asio::as_tuple(asio::use_awaitable));
    }
    // The parser checks a declared length only while reading the header (done above, before the
    // route was known); chunked bodies it counts as they arrive.
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(limit);
    parser.eager(true);
    // Small bodies usually arrive with the header: parse what is buffered first and only wait
    // on the socket for the rest.
    boost::system::error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec || used == 0) break;
    }
    while (!ec && !parser.is_done()) {
        arm(conn, idle);
        auto [read_error, n] = co_await http::async_read_some(socket, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
        ec = read_error;
    }
    if (ec == http::error::body_limit) {
        out.status = BodyStatus::TooLarge;
    } else if (ec) {
        out.status = BodyStatus::Unreadable;
    } else {
        out.body = std::move(parser.get().body());
    }
    co_return out;
}

bool body_pending(const http::request_parser<http::empty_body>& head) {
    return !head.is_done();
}

asio::awaitable<void> linger(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 16 * 1024> sink;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    };
    asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(2));
    co_await (drain() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

namespace {

void status_line(std::string& head, unsigned version, unsigned code, std::string_view reason) {
    head += "HTTP/";
    head += static_cast<char>('0' + version / 10);
    head += '.';
    head += static_cast<char>('0' + version % 10);
    head += ' ';
    head += static_cast<char>('0' + code / 100);
    head += static_cast<char>('0' + code / 10 % 10);
    head += static_cast<char>('0' + code % 10);
    head += ' ';
    head += reason;
    head += "\r\n";
}

bool trimmed(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

// Hands the head and body to the socket as `write_reply` describes.
asio::awaitable<bool> send_reply(Conn& conn, const std::string& head, const std::string& body) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    auto left = [&parts] { return parts[0].size() + parts[1].size(); };

    conn.phase.store(Phase::Idle, std::memory_order_relaxed);
    while (left() > 0) {
        std::array<iovec, 2> pieces;
        std::size_t count = 0;
        for (const auto& part : parts)
            if (part.size() > 0) pieces[count++] = {const_cast<void*>(part.data()), part.size()};
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        const ssize_t n =
            ::sendmsg(conn.socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            co_return false;
        }
        auto sent = static_cast<std::size_t>(n);
        for (auto& part : parts) {
            const std::size_t taken = std::min(sent, part.size());
            part += taken;
            sent -= taken;
        }
    }
    if (left() == 0) co_return true;
    conn.phase.store(Phase::Writing, std::memory_order_relaxed);
    auto [ec, n] =
        co_await asio::async_write(conn.socket, parts, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

} // namespace

std::optional<std::string> plain_head(const Response& r, unsigned version, bool keep_alive) {
    // Statuses without a body, and fields that keeping alive or sizing the payload would edit,
    // are left to the serializer; so are values it would trim or refuse.
    if (r.status < 200 || r.status > 999 || r.status == 204 || r.status == 304) return std::nullopt;
    for (const auto& [name, value] : r.headers) {
        if (name.empty() || beast::iequals(name, "connection") ||
            beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
            !trimmed(value) || name.size() > 60000 || value.size() > 60000)
            return std::nullopt;
    }
    std::string head;
    head.reserve(256);
    status_line(head, version, r.status,
                http::obsolete_reason(static_cast<http::status>(r.status)));
    for (const auto& [name, value] : r.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // What `keep_alive` and `prepare_payload` add, in that order.
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    head += "Content-Length: ";
    head += std::to_string(r.body.size());
    head += "\r\n\r\n";
    return head;
}

asio::awaitable<bool> write_reply(Conn& conn, const std::string& head, const std::string& body) {
    co_return co_await send_reply(conn, head, body);
}

asio::awaitable<bool> write_reply(Conn& conn, http::response<http::string_body>& res) {
    // The head as the serializer writes it (the status line, the fields in their order, a blank
    // line), made in one piece so that head and body go in one call without its machinery.
    std::string head;
    head.reserve(256);
    status_line(head, res.version(), res.result_int(), res.reason());
    for (const auto& field : res) {
        head += field.name_string();
        head += ": ";
        head += field.value();
        head += "\r\n";
    }
    head += "\r\n";
    co_return co_await send_reply(conn, head, res.body());
}

} // namespace quarn_core::server
