// Connections, the accept loop and the running server's handle.
#include "beast.hpp"
#include "events_ws.hpp"
#include "internal.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/server/shell_http.hpp"
#include "quarn_core/tracing.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/oneshot.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace quarn_core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quarn_core::server";

} // namespace

std::optional<std::string> percent_decode(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        if (i + 2 >= segment.size()) return std::nullopt;
        const int hi = quarn_json::ascii::hex_value(segment[i + 1]);
        const int lo = quarn_json::ascii::hex_value(segment[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!quarn_json::utf8::is_valid(out)) return std::nullopt;
    return out;
}

namespace {

// The path and authority of a request target.
void split_target(std::string_view target, Request& request) {
    std::string_view rest = target;
    if (!rest.empty() && rest[0] != '/') {
        const auto scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            rest.remove_prefix(scheme + 3);
            const auto slash = rest.find_first_of("/?#");
            request.authority = std::string(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        } else {
            rest = {};
        }
    }
    const auto end = rest.find_first_of("?#");
    rest = rest.substr(0, end);
    request.path = rest.empty() ? std::string("/") : std::string(rest);
}

Request head_of(const http::request<http::empty_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    split_target(r.target, r);
    for (const auto& field : req)
        r.headers.add(field.name_string(), field.value());
    return r;
}

Response method_not_allowed(std::string_view allow) {
    Response r;
    r.status = 405;
    r.set("allow", allow);
    return r;
}

Response plain(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

using Clock = std::chrono::steady_clock;

// Where a connection is in its exchange; what decides which connection goes when the cap is hit.
enum class Phase : std::uint8_t {
    Idle,    // waiting for the first byte of a request
    Head,    // reading a request head
    Body,    // reading a request body
    Running, // a route is answering (never shed: a handler's work is under way)
    Writing, // sending the reply
};

std::int64_t ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

// One HTTP connection. Its coroutine and its watchdog run on the connection's strand.
struct Conn {
    explicit Conn(tcp::socket s)
        : socket(std::move(s)), strand(socket.get_executor()), deadline(strand) {
        deadline.expires_at(Clock::time_point::max());
    }
    tcp::socket socket;
    const asio::any_io_executor strand;
    // Strand only.
    asio::steady_timer deadline; // never later than `due`; the watchdog catches up
    Clock::time_point due = Clock::time_point::max();
    bool closing = false;
    bool ended = false; // the connection no longer needs its watchdog
    // Written on the strand, read by the accept loop when it picks a connection to shed.
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<std::int64_t> since{ticks(Clock::now())};
    bool shed = false;      // guarded by Server::mutex: picked to go, no longer counted
    bool shed_idle = false; // guarded by Server::mutex: picked while it looked idle
    // Held while the strand closes the socket and while the accept loop looks at its unread
    // bytes: the loop must never look at a descriptor number that may already name another file.
    std::mutex descriptor;
};

void enter(Conn& conn, Phase phase) {
    conn.phase.store(phase, std::memory_order_relaxed);
    conn.since.store(ticks(Clock::now()), std::memory_order_relaxed);
}

// Idle since its reply was handed to the socket, when there was one (`write_reply` may have
// counted it idle from then already): the peer may have its answer and act before this coroutine
// resumes, and which connection has been idle longest must follow the order the peers saw.
void enter_idle(Conn& conn) {
    const Phase was = conn.phase.exchange(Phase::Idle, std::memory_order_relaxed);
    if (was != Phase::Writing && was != Phase::Idle)
        conn.since.store(ticks(Clock::now()), std::memory_order_relaxed);
}

// The current wait on the peer gives up after `limit` (none: no limit). The timer is only ever
// moved earlier: moving it later would wake the watchdog for nothing on every request.
void arm(Conn& conn, std::optional<std::chrono::milliseconds> limit) {
    conn.due = limit ? Clock::now() + *limit : Clock::time_point::max();
    if (conn.due < conn.deadline.expiry()) conn.deadline.expires_at(conn.due);
}

// On the connection's strand (or before its coroutine starts); every close of its socket goes
// through here.
void close_socket(Conn& conn, tcp::socket::shutdown_type how) {
    std::lock_guard lock(conn.descriptor);
    boost::system::error_code ignored;
    conn.socket.shutdown(how, ignored);
    conn.socket.close(ignored);
}

// Closing (not just cancelling) gives the descriptor back at once; the pending operation ends
// with an error and the connection's coroutine winds down.
void drop(Conn& conn) {
    close_socket(conn, tcp::socket::shutdown_both);
}

// Bytes of a request that have reached the socket and that the connection has not read yet. Any
// thread: a connection whose coroutine is behind still counts as having a request under way.
bool request_waiting(Conn& conn) {
    std::lock_guard lock(conn.descriptor);
    if (!conn.socket.is_open()) return false;
    int unread = 0;
    return ::ioctl(conn.socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0;
}

// Waiting for a request with none of it in the socket. The phase is read under the same lock as
// the socket's unread bytes, and `read_first_bytes` leaves the idle phase under that lock before
// it takes the bytes out: so a connection whose request has arrived never looks idle, however
// the two threads interleave.
bool looks_idle(Conn& conn) {
    std::lock_guard lock(conn.descriptor);
    if (!conn.socket.is_open()) return false;
    int unread = 0;
    if (::ioctl(conn.socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0) return false;
    return conn.phase.load(std::memory_order_relaxed) == Phase::Idle;
}

// Waits for the first bytes of the next request and reads them. The wait only peeks and the
// bytes are read once this coroutine runs again, so until the connection has seen its request
// the bytes stay where `request_waiting` finds them: a read that took them in at once would leave
// the connection looking idle until its coroutine resumed, which on a busy machine can be after
// the accept loop has picked it to make room. False once the peer has gone or the wait was
// cancelled.
asio::awaitable<bool> read_first_bytes(Conn& conn, beast::flat_buffer& buffer) {
    for (;;) {
        char first = 0;
        auto [ec, peeked] =
            co_await conn.socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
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

// Closes the connection when a wait on the peer outlives its deadline.
asio::awaitable<void> watchdog(std::shared_ptr<Conn> conn) {
    for (;;) {
        co_await conn->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        if (conn->ended) co_return;
        if (conn->due <= Clock::now()) {
            drop(*conn);
            co_return;
        }
        if (conn->deadline.expiry() != conn->due) conn->deadline.expires_at(conn->due);
    }
}

// What the server task and its connections share.
struct Server : std::enable_shared_from_this<Server> {
    Server(tcp::acceptor a, Router r) : acceptor(std::move(a)), router(std::move(r)) {
        if (router.state.limits.reserve_descriptor) reserve = open_reserve();
    }
    ~Server() {
        if (reserve >= 0) ::close(reserve);
    }

    tcp::acceptor acceptor;
    Router router;
    int reserve = -1; // accept strand only

    std::mutex mutex;
    std::unordered_set<std::shared_ptr<Conn>> conns; // guarded
    std::size_t open = 0;                            // guarded: conns not shed
    bool shutting_down = false;                      // guarded
    quarn_async::Notify conn_ended;

    static int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    struct Admitted {
        bool accepted = false;
        std::shared_ptr<Conn> shed; // an older connection that must make room
    };

    // Counts a new connection in; at the cap an older one is picked to make room, or, when every
    // one is running a route, the new one is turned away.
    Admitted add(const std::shared_ptr<Conn>& conn) {
        std::lock_guard lock(mutex);
        if (shutting_down) conn->closing = true;
        Admitted out{true, nullptr};
        if (open >= router.state.limits.max_connections) {
            auto [victim, idle] = pick_victim();
            if (!victim) return {false, nullptr};
            victim->shed = true;
            victim->shed_idle = idle;
            out.shed = std::move(victim);
            --open;
        }
        conns.insert(conn);
        ++open;
        return out;
    }

    struct Victim {
        std::shared_ptr<Conn> conn;
        bool idle = false; // it was waiting for a request (one may have reached it since)
    };

    // The idle connection that has waited longest; else the one whose request or reply has been
    // under way longest. A connection waiting for a request whose bytes have arrived unread ranks
    // with those under way: its coroutine is only behind. Guarded.
    Victim pick_victim() const {
        Victim idle, other;
        std::int64_t idle_since = 0, other_since = 0;
        for (const auto& c : conns) {
            if (c->shed) continue;
            const Phase phase = c->phase.load(std::memory_order_relaxed);
            const std::int64_t since = c->since.load(std::memory_order_relaxed);
            if (phase == Phase::Idle && looks_idle(*c)) {
                if (!idle.conn || since < idle_since) idle = {c, true}, idle_since = since;
            } else if (phase != Phase::Running) {
                if (!other.conn || since < other_since)
                    other = {c, phase == Phase::Idle}, other_since = since;
            }
        }
        return idle.conn ? idle : other;
    }

    void remove(const std::shared_ptr<Conn>& conn) {
        {
            std::lock_guard lock(mutex);
            if (conns.erase(conn) > 0 && !conn->shed) --open;
        }
        conn_ended.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return conns.size();
    }

    struct Shed {
        std::size_t closed = 0;
        int kept = -1; // a connection accepted once descriptors were back, to be served
    };

    // Out of descriptors: spends the reserve to accept and close the connections that wait, then
    // takes it back. Once the reserve can be taken back beside a connection just accepted, the
    // descriptors are back and that connection is kept instead. Nothing when there was no
    // reserve or it did not help. Accept strand only.
    std::optional<Shed> shed_waiting() {
        if (!router.state.limits.reserve_descriptor) return std::nullopt;
        if (reserve < 0) reserve = open_reserve(); // lost earlier; fails while still exhausted
        if (reserve < 0) return std::nullopt;
        ::close(reserve);
        reserve = -1;
        Shed shed;
        bool drained = false;
        // Bounded, so that a steady stream of connections cannot hold the accept strand.
        for (int i = 0; i < 64; ++i) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                reserve = open_reserve();
                if (reserve >= 0) {
                    shed.kept = fd;
                    return shed;
                }
                ::close(fd);
                ++shed.closed;
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            drained = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        reserve = open_reserve();
        if (shed.closed == 0 && !drained) return std::nullopt;
        return shed;
    }

    // No new connections; idle ones close now, busy ones after their reply.
    void begin_shutdown(asio::any_io_executor accept_strand) {
        std::vector<std::shared_ptr<Conn>> open_conns;
        {
            std::lock_guard lock(mutex);
            if (shutting_down) return;
            shutting_down = true;
            open_conns.assign(conns.begin(), conns.end());
        }
        asio::post(accept_strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor.close(ignored);
        });
        for (auto& conn : open_conns) {
            asio::post(conn->strand, [conn] {
                conn->closing = true;
                const Phase phase = conn->phase.load(std::memory_order_relaxed);
                if (phase == Phase::Idle || phase == Phase::Head) {
                    boost::system::error_code ignored;
                    conn->socket.cancel(ignored);
                }
            });
        }
    }
};

http::response<http::string_body> to_beast(Response r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    for (auto& [name, value] : r.headers)
        res.insert(name, value);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// A client that stops reading a streamed body for this long loses the connection, so an open
// file and a connection are never held without end.
constexpr auto kStreamStall = std::chrono::seconds(120);

// Writes a reply whose length the route declared: the head, then the stream's pieces as they come
// (never more than the declared length). True when the connection can carry another request:
// nothing failed, and the body was as long as it said.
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

bool expects_continue(const http::request<http::empty_body>& req) {
    return beast::iequals(req[http::field::expect], "100-continue");
}

struct BodyRead {
    std::string body;
    BodyStatus status = BodyStatus::Complete;
};

// Reads the body under `limit`; a failure is kept, not answered, and ends the connection.
// Each wait on the socket gives up after `idle` without progress.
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

// A body that was not read leaves the connection unusable for a next request.
bool body_pending(const http::request_parser<http::empty_body>& head) {
    return !head.is_done();
}

// After a reply that left part of a request body unread: stop sending, then read and drop what
// the client still sends for a short while, so that closing does not reset the connection
// before the client has read the reply.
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

// Hands a reply to the socket (its phase is writing, since the handing over began). What the
// socket takes at once is written here, on the strand, and the connection counts as idle before
// those bytes go: the peer may act on its reply before this thread runs on, and the accept loop
// may pick whom to close at any moment. What does not go at once is written as the peer reads,
// and the connection counts as writing meanwhile. False when the connection failed.
asio::awaitable<bool> write_reply(Conn& conn, http::response<http::string_body>& res) {
    http::response_serializer<http::string_body> serializer{res};
    conn.phase.store(Phase::Idle, std::memory_order_relaxed);
    boost::system::error_code ec;
    bool blocked = false;
    while (!blocked && !serializer.is_done()) {
        serializer.next(ec, [&](boost::system::error_code& failed, const auto& buffers) {
            std::array<iovec, 16> pieces;
            std::size_t count = 0;
            for (const auto piece : beast::buffers_range_ref(buffers)) {
                if (count == pieces.size()) break;
                pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            const ssize_t n =
                ::sendmsg(conn.socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0)
                serializer.consume(static_cast<std::size_t>(n));
            else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                blocked = true;
            else
                failed.assign(errno, boost::system::system_category());
        });
        if (ec) co_return false;
    }
    if (serializer.is_done()) co_return true;
    conn.phase.store(Phase::Writing, std::memory_order_relaxed);
    auto [wec, n] =
        co_await http::async_write(conn.socket, serializer, asio::as_tuple(asio::use_awaitable));
    co_return !wec;
}

asio::awaitable<void> run_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server> server) {
    beast::flat_buffer buffer;
    Router& router = server->router;
    const ConnectionLimits& limits = router.state.limits;
    bool unread_body = false;
    for (;;) {
        if (conn->closing) break;
        http::request_parser<http::empty_body> head;
        head.header_limit(64 * 1024);
        head.body_limit(boost::none); // checked while the body is read, per route
        if (buffer.size() == 0) {
            // Waiting for a request: read its first bytes here, so the head's deadline starts
            // when the request does.
            enter_idle(*conn);
            arm(*conn, limits.keep_alive_idle);
            if (!co_await read_first_bytes(*conn, buffer)) break;
        }
        enter(*conn, Phase::Head);
        arm(*conn, limits.header_deadline);
        auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, head,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        enter(*conn, Phase::Running);
        arm(*conn, std::nullopt);

        Request request = head_of(head.get());
        const std::string request_path = request.path;
        const unsigned version = head.get().version();
        bool keep_alive = head.get().keep_alive();
        std::optional<Response> reply;
        std::optional<std::string> cors;

        bool request_body_cut = false;
        bool body_taken = false; // the parser moved on to read it; `head` no longer knows
        auto take_body = [&](std::size_t limit) -> asio::awaitable<void> {
            body_taken = !head.is_done();
            enter(*conn, Phase::Body);
            BodyRead read = co_await read_body(*conn, buffer, head, limit, limits.body_idle);
            enter(*conn, Phase::Running);
            arm(*conn, std::nullopt);
            request.body = std::move(read.body);
            request.body_status = read.status;
            if (read.status != BodyStatus::Complete) {
                keep_alive = false;
                request_body_cut = read.status == BodyStatus::TooLarge;
            }
        };

        // A route that fails (throws) is answered, logged, and ends only this connection.
        std::exception_ptr route_failure;
        try {
            if (router.shell && shell_http::claims(request.path)) {
                reply = shell_http::admit(*router.shell, request);
                if (!reply) {
                    co_await take_body(shell_http::kBodyLimit);
                    if (request.body_status == BodyStatus::TooLarge) {
                        reply = coded(413, "request body is too large", "bad_request");
                        reply->set("cache-control", "no-store");
                    } else {
                        reply = co_await shell_http::serve(router.shell, std::move(request));
                    }
                }
            } else if (router.state.vexlo && vexlo_http::claims(request.path)) {
                reply = vexlo_http::admit(router.state, request);
                if (!reply) {
                    co_await take_body(router.state.max_body_bytes);
                    reply = co_await vexlo_http::serve(router.state, std::move(request));
                }
            } else {
                Admission admission = guard_request(router.state, request);
                if (admission.answer) {
                    reply = std::move(admission.answer);
                } else {
                    cors = std::move(admission.cors_origin);
                    const std::string& path = request.path;
                    if (path == "/v1/events") {
                        if (auto refusal = events_ws::check_handshake(head.get())) {
                            reply = std::move(*refusal);
                        } else {
                            // The connection becomes the subscriber's stream.
                            conn->ended = true;
                            conn->deadline.cancel();
                            server->remove(conn);
                            co_await events_ws::events(router.state, std::move(conn->socket),
                                                       head.release(), std::move(cors));
                            co_return;
                        }
                    } else if (path == "/v1/health") {
                        if (request.method == "GET") {
                            co_await take_body(router.state.max_body_bytes);
                            reply = health();
                        } else {
                            reply = method_not_allowed("GET");
                        }
                    } else if (path.starts_with("/v1/ipc/") &&
                               path.find('/', 8) == std::string::npos && path.size() > 8) {
                        if (request.method != "POST") {
                            reply = method_not_allowed("POST");
                        } else if (auto channel =
                                       percent_decode(std::string_view(path).substr(8))) {
                            co_await take_body(router.state.max_body_bytes);
                            reply = co_await invoke(router.state, std::move(*channel),
                                                    std::move(request));
                        } else {
                            reply = plain(
                                400, "Invalid URL: the channel is not valid percent-encoded UTF-8");
                        }
                    } else if (router.media && router.media->claims(path)) {
                        co_await take_body(router.state.max_body_bytes);
                        reply = co_await router.media->handle(std::move(request));
                    } else {
                        co_await take_body(router.state.max_body_bytes);
                        reply = not_found();
                    }
                    if (cors && reply) add_cors(*reply, *cors);
                }
            }
        } catch (...) {
            route_failure = std::current_exception();
        }
        if (route_failure) {
            const auto info = crash::panic_of(route_failure);
            tracing::error(kTarget,
                           "route failed: " + info.payload.value_or("non-string panic payload"),
                           {{"path", request_path}});
            reply = envelope(500, quarn_contract::envelope::ipc_err("internal error"));
            keep_alive = false;
        }

        unread_body = (!body_taken && body_pending(head)) || request_body_cut;
        if (unread_body) keep_alive = false;
        if (conn->closing) keep_alive = false;
        if (reply->stream || reply->declared_length) {
            const bool usable =
                co_await write_declared(conn->socket, std::move(*reply), version, keep_alive);
            if (!usable) {
                if (unread_body) co_await linger(conn->socket);
                break;
            }
            continue;
        }
        auto res = to_beast(std::move(*reply), version, keep_alive);
        enter(*conn, Phase::Writing);
        if (!co_await write_reply(*conn, res)) break;
        if (!keep_alive) {
            if (unread_body) co_await linger(conn->socket);
            break;
        }
    }
    conn->ended = true;
    conn->deadline.cancel();
    close_socket(*conn, tcp::socket::shutdown_send);
    server->remove(conn);
}

asio::awaitable<void> watch_flag(std::shared_ptr<Server> server, std::shared_ptr<ShutdownFlag> flag,
                                 asio::any_io_executor accept_strand) {
    auto rx = flag->subscribe();
    if (!rx.get()) co_await rx.wait_for([](bool raised) { return raised; });
    server->begin_shutdown(accept_strand);
}

// Counts an accepted connection in (making room at the cap) and starts serving it. Accept strand
// only.
void start_connection(const std::shared_ptr<Server>& server, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(std::move(socket));
    auto admitted = server->add(conn);
    if (!admitted.accepted) {
        drop(*conn); // every open connection is running a route
        return;
    }
    if (auto victim = admitted.shed) {
        bool picked_idle = false;
        {
            std::lock_guard lock(server->mutex);
            picked_idle = victim->shed_idle;
        }
        asio::post(victim->strand, [victim, picked_idle] {
            victim->closing = true;
            const Phase phase = victim->phase.load(std::memory_order_relaxed);
            if (phase == Phase::Running) return;
            if (!picked_idle) {
                drop(*victim);
                return;
            }
            // Idle was only how it looked from the accept loop: a request may have reached
            // it since. Such a request is answered and the connection closes after the
            // reply; a wait that has nothing ends now.
            if (phase == Phase::Idle && !request_waiting(*victim)) {
                boost::system::error_code ignored;
                victim->socket.cancel(ignored);
            }
        });
    }
    asio::co_spawn(conn->strand, watchdog(conn), asio::detached);
    asio::co_spawn(conn->strand, run_connection(conn, server), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server,
                                  quarn_async::OneshotSender<std::expected<void, CoreError>> done) {
    auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, watch_flag(server, server->router.state.shutdown, strand),
                   asio::detached);
    const ConnectionLimits& limits = server->router.state.limits;
    std::optional<std::string> failure;
    std::chrono::milliseconds pause{0};
    std::optional<Clock::time_point> shed_logged;
    for (;;) {
        auto [ec, socket] = co_await server->acceptor.async_accept(
            asio::make_strand(server->acceptor.get_executor()),
            asio::as_tuple(asio::use_awaitable));
        if (ec) {
            {
                std::lock_guard lock(server->mutex);
                if (server->shutting_down) break;
            }
            if (ec == asio::error::bad_descriptor) {
                failure = ec.message();
                break;
            }
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == boost::system::errc::too_many_files_open_in_system) {
                // Waiting clients are better told "no" at once than left hanging until the
                // descriptors come back; a flood would otherwise fill the log too.
                if (auto shed = server->shed_waiting()) {
                    const auto now = Clock::now();
                    if (!shed_logged || now - *shed_logged >= limits.accept_backoff_max) {
                        tracing::warn(kTarget, "accept failed: " + ec.message(),
                                      {{"shed", static_cast<std::uint64_t>(shed->closed)}});
                        shed_logged = now;
                    }
                    if (shed->kept >= 0) {
                        tcp::socket kept(asio::make_strand(server->acceptor.get_executor()));
                        boost::system::error_code assigned;
                        const auto protocol = server->acceptor.local_endpoint(assigned).protocol();
                        if (!assigned) kept.assign(protocol, shed->kept, assigned);
                        if (assigned)
                            ::close(shed->kept);
                        else
                            start_connection(server, std::move(kept));
                    }
                    continue;
                }
            }
            // Keep serving the connections there are, and retry less often the longer it lasts.
            tracing::warn(kTarget, "accept failed: " + ec.message());
            pause = pause.count() == 0 ? limits.accept_backoff_min
                                       : std::min(pause * 2, limits.accept_backoff_max);
            asio::steady_timer wait(strand, pause);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        start_connection(server, std::move(socket));
    }
    // Requests in progress finish; the upgraded event streams end by the flag on their own.
    for (;;) {
        const auto epoch = server->conn_ended.epoch();
        if (server->count() == 0) break;
        co_await server->conn_ended.wait_after(epoch);
    }
    if (failure)
        done.send(std::unexpected(CoreError(CoreError::Server{*failure})));
    else
        done.send(std::expected<void, CoreError>{});
}

} // namespace

// ---- RunningCore -----------------------------------------------------------------------------

struct RunningCore::Inner {
    std::string token;
    tcp::endpoint addr;
    agent_token::AgentToken agent_token;
    std::shared_ptr<ShutdownFlag> shutdown;
    quarn_async::OneshotReceiver<std::expected<void, CoreError>> task;
};

RunningCore::RunningCore(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
RunningCore::RunningCore(RunningCore&&) noexcept = default;
RunningCore& RunningCore::operator=(RunningCore&&) noexcept = default;
RunningCore::~RunningCore() = default;

const std::string& RunningCore::token() const noexcept {
    return inner_->token;
}
const tcp::endpoint& RunningCore::addr() const noexcept {
    return inner_->addr;
}
const agent_token::AgentToken& RunningCore::agent_token() const noexcept {
    return inner_->agent_token;
}
std::string RunningCore::base_url() const {
    return "http://" + endpoint_text(inner_->addr);
}

asio::awaitable<std::expected<void, CoreError>> RunningCore::shutdown() {
    std::unique_ptr<Inner> inner = std::move(inner_);
    if (!inner)
        co_return std::unexpected(CoreError(CoreError::Join{"the server was already stopped"}));
    inner->shutdown->set(true);
    auto ended = co_await inner->task.receive();
    if (!ended)
        co_return std::unexpected(CoreError(CoreError::Join{"the server task was dropped"}));
    co_return std::move(*ended);
}

// ---- Starting --------------------------------------------------------------------------------

namespace {

std::expected<RunningCore, CoreError> start(tcp::acceptor listener, Router router,
                                            std::string token, agent_token::AgentToken agent,
                                            const tcp::endpoint& bind) {
    boost::system::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return std::unexpected(CoreError(CoreError::Bind{bind, ec}));
    router.state.port = local.port();
    auto flag = router.state.shutdown;
    auto executor = listener.get_executor();
    auto server = std::make_shared<Server>(std::move(listener), std::move(router));
    auto [sender, receiver] = quarn_async::oneshot<std::expected<void, CoreError>>();
    asio::co_spawn(asio::make_strand(executor), accept_loop(server, std::move(sender)),
                   asio::detached);
    tracing::info(kTarget, "quarn core listening", {{"addr", endpoint_text(local)}});
    auto inner = std::make_unique<RunningCore::Inner>(RunningCore::Inner{
        std::move(token), local, std::move(agent), std::move(flag), std::move(receiver)});
    return RunningCore(std::move(inner));
}

bool is_loopback(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

} // namespace

std::expected<RunningCore, CoreError>
serve_bound(tcp::acceptor listener, std::string token, CoreConfig config,
            std::shared_ptr<registry::Registry> registry, events::EventBus bus,
            std::shared_ptr<MediaRoutes> media, std::shared_ptr<shell_http::ShellRoutes> shell) {
    CoreState state = CoreState::create(std::move(registry), std::move(bus), token,
                                        origin::OriginPolicy(config.allowed_origins), 0);
    state.agent_token = config.agent_token;
    state.max_body_bytes = config.max_body_bytes;
    state.limits = config.limits;
    boost::system::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return std::unexpected(CoreError(CoreError::Bind{config.bind, ec}));
    state.port = local.port();
    Router router{state, std::move(media), nullptr};
    if (shell) router.shell = shell_http::make_shell(state, std::move(shell));
    return start(std::move(listener), std::move(router), std::move(token), config.agent_token,
                 config.bind);
}

std::expected<RunningCore, CoreError> serve_state(tcp::acceptor listener, CoreState state) {
    const std::string token = *state.token;
    auto agent = state.agent_token;
    Router router{std::move(state), nullptr, nullptr};
    return start(std::move(listener), std::move(router), token, std::move(agent), tcp::endpoint{});
}

asio::awaitable<std::expected<RunningCore, CoreError>>
serve_with_media(CoreConfig config, std::shared_ptr<registry::Registry> registry,
                 events::EventBus bus, std::shared_ptr<MediaRoutes> media,
                 std::shared_ptr<shell_http::ShellRoutes> shell) {
    if (!is_loopback(config.bind.address()))
        co_return std::unexpected(CoreError(CoreError::NotLoopback{config.bind}));
    auto token = checked_token(config.token);
    if (!token) co_return std::unexpected(token.error());
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(config.bind.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(config.bind, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(CoreError(CoreError::Bind{config.bind, ec}));
    co_return serve_bound(std::move(acceptor), std::move(*token), std::move(config),
                          std::move(registry), std::move(bus), std::move(media), std::move(shell));
}

std::expected<RunningCore, CoreError>
serve_listener(asio::any_io_executor runtime, CoreConfig config,
               std::shared_ptr<registry::Registry> registry, events::EventBus bus,
               std::shared_ptr<shell_http::ShellRoutes> shell, std::shared_ptr<MediaRoutes> media,
               int listener_fd) {
    // The descriptor is ours from here on: a refusal closes it too, so the caller never has to
    // guess whether it is still open (closing a number twice could close someone else's file).
    struct Owned {
        int fd;
        ~Owned() {
            if (fd >= 0) ::close(fd);
        }
    } owned{listener_fd};
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(owned.fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(CoreError(
            CoreError::Bind{config.bind, std::error_code(errno, std::system_category())}));
    }
    tcp::endpoint local;
    if (length > local.capacity()) {
        return std::unexpected(CoreError(CoreError::Bind{
            config.bind, std::make_error_code(std::errc::address_family_not_supported)}));
    }
    std::memcpy(local.data(), &storage, length);
    local.resize(length);
    if (!is_loopback(local.address()))
        return std::unexpected(CoreError(CoreError::NotLoopback{local}));
    auto token = checked_token(config.token);
    if (!token) return std::unexpected(token.error());
    const int flags = ::fcntl(owned.fd, F_GETFL);
    if (flags < 0 || ::fcntl(owned.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const std::error_code error(errno, std::system_category());
        return std::unexpected(CoreError(CoreError::Bind{local, error}));
    }
    tcp::acceptor acceptor(runtime);
    boost::system::error_code ec;
    acceptor.assign(local.protocol(), owned.fd, ec);
    if (ec) return std::unexpected(CoreError(CoreError::Bind{local, ec}));
    owned.fd = -1; // the acceptor has it
    return serve_bound(std::move(acceptor), std::move(*token), std::move(config),
                       std::move(registry), std::move(bus), std::move(media), std::move(shell));
}

} // namespace quarn_core::server
