#include "connection_io.hpp"

#include "quarn_http1/write.hpp"
#include "quarn_json/ascii.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_core::server {

asio::awaitable<void> yield_to(const asio::any_io_executor& loop) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, const asio::any_io_executor& loop) {
            auto resume = [handler = std::move(handler)]() mutable { std::move(handler)(); };
            // The loops are io_contexts; any other executor (a test's) takes the general road.
            if (const auto* io = loop.target<asio::io_context::executor_type>())
                asio::post(*io, std::move(resume));
            else
                asio::post(loop, std::move(resume));
        },
        asio::use_awaitable, loop);
}

FirstBytes try_first_bytes(Conn& conn, beast::flat_buffer& buffer) {
    const auto into = buffer.prepare(16 * 1024);
    ssize_t n = 0;
    int error = 0;
    {
        std::lock_guard lock(conn.descriptor);
        conn.phase.store(Phase::Head, std::memory_order_relaxed);
        n = ::recv(conn.socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        error = errno;
        if (n > 0) // the head's time starts with its first bytes
            conn.since.store(ticks(Clock::now()), std::memory_order_relaxed);
        else // nothing after all: idle again, as long as before
            conn.phase.store(Phase::Idle, std::memory_order_relaxed);
    }
    if (n > 0) {
        buffer.commit(static_cast<std::size_t>(n));
        return FirstBytes::Read;
    }
    if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR))
        return FirstBytes::Ended;
    return FirstBytes::None;
}

asio::awaitable<bool> wait_first_bytes(Conn& conn, beast::flat_buffer& buffer) {
    // One more turn first, then waits. Before each, a stop or a shed that came while this
    // coroutine was queued found no wait to cancel; the read just tried found no request to
    // answer first.
    if (conn.closing) co_return false;
    co_await yield_to(conn.loop);
    for (;;) {
        switch (try_first_bytes(conn, buffer)) {
        case FirstBytes::Read:
            co_return true;
        case FirstBytes::Ended:
            co_return false;
        case FirstBytes::None:
            break;
        }
        if (conn.closing) co_return false;
        auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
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
            if (const auto written = co_await std::move(writing); !written) co_return false;
            sent += size;
            if (declared && sent == *declared) break;
        }
        whole = !declared || sent == *declared;
    }
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto finishing = write();
    if (const auto finished = co_await std::move(finishing); !finished) co_return false;
    co_return keep_alive&& whole;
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

// The request's version, which the readers take only as 1.0 or 1.1.
quarn_http1::Version http1_version(unsigned version) {
    return version < 11 ? quarn_http1::Version::Http10 : quarn_http1::Version::Http11;
}

bool trimmed(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

} // namespace

std::array<asio::const_buffer, 2> reply_parts(std::string& head, std::string_view body) {
    constexpr std::size_t kJoinedBody = 2048;
    if (body.size() <= kJoinedBody) {
        head += body;
        body = {};
    }
    return {asio::buffer(head), asio::buffer(body.data(), body.size())};
}

bool write_now(Conn& conn, std::array<asio::const_buffer, 2>& parts) {
    conn.phase.store(Phase::Idle, std::memory_order_relaxed);
    while (parts[0].size() + parts[1].size() > 0) {
        std::array<iovec, 2> pieces;
        std::size_t count = 0;
        for (const auto& part : parts)
            if (part.size() > 0) pieces[count++] = {const_cast<void*>(part.data()), part.size()};
        ssize_t n = 0;
        if (count == 1) { // a plain send spares the kernel the message's and vector's copies
            n = ::send(conn.socket.native_handle(), pieces[0].iov_base, pieces[0].iov_len,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            n = ::sendmsg(conn.socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        auto sent = static_cast<std::size_t>(n);
        for (auto& part : parts) {
            const std::size_t taken = std::min(sent, part.size());
            part += taken;
            sent -= taken;
        }
    }
    return true;
}

asio::awaitable<bool> write_rest(Conn& conn, std::array<asio::const_buffer, 2>& parts) {
    conn.phase.store(Phase::Writing, std::memory_order_relaxed);
    auto [ec, n] =
        co_await asio::async_write(conn.socket, parts, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

bool plain_head(const Response& r, unsigned version, bool keep_alive, std::string& head) {
    // Statuses without a body, and fields that keeping alive or sizing the payload would edit,
    // are left to the serializer; so are values it would trim or refuse.
    if (r.status < 200 || r.status > 999 || r.status == 204 || r.status == 304) return false;
    for (const auto& [name, value] : r.headers) {
        if (name.empty() || quarn_json::ascii::iequals(name, "connection") ||
            quarn_json::ascii::iequals(name, "content-length") ||
            quarn_json::ascii::iequals(name, "transfer-encoding") || !trimmed(value) ||
            name.size() > 60000 || value.size() > 60000)
            return false;
    }
    // Beast's phrases, which the streamed replies its serializer writes carry too. The fields
    // `keep_alive` and `prepare_payload` add come after the route's, in that order.
    const auto v = http1_version(version);
    const quarn_http1::LengthField length(r.body.size());
    std::array<quarn_http1::FieldView, 2> after;
    std::size_t count = 0;
    if (const auto connection = quarn_http1::connection_field(v, keep_alive))
        after[count++] = *connection;
    after[count++] = length.view();
    quarn_http1::write_response_head(
        head, v, {r.status, http::obsolete_reason(static_cast<http::status>(r.status))}, r.headers,
        std::span(after.data(), count));
    return true;
}

asio::awaitable<bool> write_reply(Conn& conn, http::response<http::string_body>& res) {
    // The head as the serializer writes it (the status line, the fields in their order, a blank
    // line), made in one piece so that head and body go in one call without its machinery.
    std::vector<quarn_http1::FieldView> fields;
    fields.reserve(8);
    for (const auto& field : res)
        fields.push_back({field.name_string(), field.value()});
    std::string head;
    head.reserve(256);
    quarn_http1::write_response_head(head, http1_version(res.version()),
                                     {res.result_int(), res.reason()}, fields);
    auto parts = reply_parts(head, res.body());
    if (!write_now(conn, parts)) co_return false;
    if (all_written(parts)) co_return true;
    co_return co_await write_rest(conn, parts);
}

} // namespace quarn_core::server
