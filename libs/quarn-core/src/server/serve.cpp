// Connections and the accept loop.
#include "beast.hpp"
#include "connection_cap.hpp"
#include "connection_io.hpp"
#include "events_ws.hpp"
#include "internal.hpp"
#include "request_reader.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/server/shell_http.hpp"
#include "quarn_core/tracing.hpp"

#include "quarn_http1/target.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/oneshot.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

namespace quarn_core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "quarn_core::server";

} // namespace

std::optional<std::string> percent_decode(std::string_view segment) {
    // Most channel names have no escape: then the text is taken as it is.
    if (segment.find('%') == std::string_view::npos) {
        if (!quarn_json::utf8::is_valid(segment)) return std::nullopt;
        return std::string(segment);
    }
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

// One request on a connection, from its head to its reply: what the routes read and answer.
struct Exchange {
    Conn& conn;
    beast::flat_buffer& buffer;
    RequestReader& reader;
    const ConnectionLimits& limits;
    Request& request; // the reader's
    bool keep_alive = false;
    std::optional<Response> reply{};
    std::optional<std::string> cors{};
    bool request_body_cut = false;
    bool body_taken = false; // a read of the body began (what it left is told by its status)
};

void settle_body(Exchange& x, BodyStatus status) {
    x.request.body_status = status;
    if (status != BodyStatus::Complete) {
        x.keep_alive = false;
        x.request_body_cut = status == BodyStatus::TooLarge;
    }
}

// Takes the request's body under `limit` when it is all in the buffer (a small body usually came
// with the head): then no coroutine is needed, and true. Else `read_rest` reads it.
bool take_buffered(Exchange& x, std::size_t limit) {
    if (!body_buffered(x.buffer, x.reader, limit)) return false;
    x.body_taken = !x.reader.is_done();
    settle_body(x, take_buffered_body(x.buffer, x.reader, limit));
    return true;
}

// Reads the request's body under `limit` from the socket too, for the route that answers it.
asio::awaitable<void> read_rest(Exchange& x, std::size_t limit) {
    x.body_taken = !x.reader.is_done();
    enter(x.conn, Phase::Body);
    const BodyStatus status =
        co_await read_body(x.conn, x.buffer, x.reader, limit, x.limits.body_idle);
    enter_running(x.conn);
    arm(x.conn, std::nullopt);
    settle_body(x, status);
}

// A body whose framing broke a rule of the one reader is answered by the server, at once,
// whichever route asked for it: no route answers it.
std::optional<Response> body_refusal(const RequestReader& reader, BodyStatus status) {
    const auto refused = reader.refusal();
    if (status != BodyStatus::Malformed || !refused) return std::nullopt;
    return plain(refused->status, std::string(refused->text));
}

asio::awaitable<void> route_shell(Router& router, Exchange& x) {
    x.reply = shell_http::admit(*router.shell, x.request);
    if (x.reply) co_return;
    if (!take_buffered(x, shell_http::kBodyLimit)) co_await read_rest(x, shell_http::kBodyLimit);
    if ((x.reply = body_refusal(x.reader, x.request.body_status))) co_return;
    if (x.request.body_status == BodyStatus::TooLarge) {
        x.reply = coded(413, "request body is too large", "bad_request");
        x.reply->set("cache-control", "no-store");
    } else {
        x.reply = co_await shell_http::serve(router.shell, std::move(x.request));
    }
}

asio::awaitable<void> route_vexlo(Router& router, Exchange& x) {
    x.reply = vexlo_http::admit(router.state, x.request);
    if (x.reply) co_return;
    // A caller the head shows to hold no pairing is answered before its body is read, and the
    // routes open to any process read a small body only.
    x.reply = vexlo_http::refuse_from_head(router.state, x.request);
    if (x.reply) co_return;
    const std::size_t limit = vexlo_http::body_limit(router.state, x.request);
    if (!take_buffered(x, limit)) co_await read_rest(x, limit);
    if ((x.reply = body_refusal(x.reader, x.request.body_status))) co_return;
    x.reply = co_await vexlo_http::serve(router.state, std::move(x.request));
}

// True when the guard refused the request (its reply is then set); otherwise the origin that
// CORS replies name is kept.
bool refused_by_guard(Router& router, Exchange& x) {
    Admission admission = guard_request(router.state, x.request);
    if (admission.answer) {
        x.reply = std::move(admission.answer);
        return true;
    }
    x.cors = std::move(admission.cors_origin);
    return false;
}

// The CORS fields of a reply behind the guard, once the route has made it.
void finish(Exchange& x) {
    if (x.cors && x.reply) add_cors(*x.reply, *x.cors);
}

// The routes behind the guard, each a coroutine of its own, so that each frame holds only what
// its route keeps across a wait: small frames are reused by the loop, large ones allocated.
asio::awaitable<bool> answered() {
    co_return true;
}

// The event stream's handshake: its refusal is the reply, or the connection becomes the
// subscriber's stream (false).
asio::awaitable<bool> route_events(const std::shared_ptr<Conn>& conn, Server& server, Exchange& x) {
    auto head = x.reader.library_head();
    if (auto refusal = events_ws::check_handshake(head)) {
        x.reply = std::move(*refusal);
        finish(x);
        co_return true;
    }
    conn->ended = true;
    conn->deadline.cancel();
    server.remove(conn);
    co_await events_ws::events(server.router.state, server.streams, std::move(conn->socket),
                               std::move(head), std::move(x.cors));
    co_return false;
}

// A reply made once the request's body is read (and let go).
asio::awaitable<bool> after_body(Exchange& x, std::size_t limit, Response (*reply)()) {
    if (!take_buffered(x, limit)) co_await read_rest(x, limit);
    if (!(x.reply = body_refusal(x.reader, x.request.body_status))) x.reply = reply();
    finish(x);
    co_return true;
}

asio::awaitable<bool> route_channel(Router& router, Exchange& x, std::string channel) {
    const std::size_t limit = router.state.max_body_bytes;
    if (!take_buffered(x, limit)) co_await read_rest(x, limit);
    auto call = prepare_call(std::move(channel), x.request);
    if (auto* refusal = std::get_if<Response>(&call)) {
        x.reply = std::move(*refusal);
    } else {
        auto& c = std::get<ChannelCall>(call);
        // A connection never cancels a call, so the handler is awaited right here, as
        // `Registry::dispatch` would await it, without that coroutine's frame on every call.
        auto found = router.state.registry->find(c.channel);
        std::optional<registry::DispatchOutcome> outcome;
        std::exception_ptr failure;
        if (!found.handler) {
            outcome.emplace(registry::UnknownChannel{});
        } else if (found.text) {
            // An answer written as text goes into the reply as it is.
            found.handler.reset();
            try {
                auto op = (*found.text)(std::move(c.context), std::move(c.args));
                x.reply = text_call_reply(co_await std::move(op));
            } catch (...) {
                failure = std::current_exception();
            }
            found.text.reset();
        } else {
            try {
                auto op = (*found.handler)(std::move(c.context), std::move(c.args));
                outcome = registry::Registry::outcome_of(co_await std::move(op));
            } catch (...) {
                failure = std::current_exception();
            }
            found.handler.reset();
        }
        if (failure) outcome = registry::Registry::outcome_of_failure(c.channel, failure);
        if (outcome) x.reply = call_reply(c.channel, std::move(*outcome));
    }
    finish(x);
    co_return true;
}

asio::awaitable<bool> route_media(Router& router, Exchange& x) {
    const std::size_t limit = router.state.max_body_bytes;
    if (!take_buffered(x, limit)) co_await read_rest(x, limit);
    if (!(x.reply = body_refusal(x.reader, x.request.body_status)))
        x.reply = co_await router.media->handle(std::move(x.request));
    finish(x);
    co_return true;
}

// Which route behind the guard answers, and that route's coroutine (not one of its own). False
// when the connection became the event stream's.
asio::awaitable<bool> route_guarded(const std::shared_ptr<Conn>& conn, Server& server,
                                    Exchange& x) {
    Router& router = server.router;
    const std::size_t limit = router.state.max_body_bytes;
    auto reply_now = [&x](Response r) {
        x.reply = std::move(r);
        finish(x);
        return answered();
    };
    if (refused_by_guard(router, x)) return answered();
    const std::string& path = x.request.path;
    if (path == "/v1/events"sv) return route_events(conn, server, x);
    if (path == "/v1/health"sv) {
        if (x.request.method != "GET"sv) return reply_now(method_not_allowed("GET"));
        return after_body(x, limit, &health);
    }
    if (path.starts_with("/v1/ipc/") && path.find('/', 8) == std::string::npos && path.size() > 8) {
        if (x.request.method != "POST"sv) return reply_now(method_not_allowed("POST"));
        auto channel = percent_decode(std::string_view(path).substr(8));
        if (!channel)
            return reply_now(
                plain(400, "Invalid URL: the channel is not valid percent-encoded UTF-8"));
        return route_channel(router, x, std::move(*channel));
    }
    if (router.media && router.media->claims(path)) return route_media(router, x);
    return after_body(x, limit, &not_found);
}

// Which routes answer the request. Two Host lines leave it open which one a check and a route
// would each read (RFC 9112, section 3.2), and a target may name another host, port or scheme
// than this listener's: each is refused before any route sees it, and the connection ends.
enum class Claim { Refused, Shell, Vexlo, Guarded };
Claim claim(Router& router, Exchange& x) {
    if (x.request.headers.count("host") > 1) {
        x.reply = plain(400, "request has more than one host header");
        x.keep_alive = false;
        return Claim::Refused;
    }
    if (const auto fault =
            quarn_http1::check_target(x.request.method, x.request.target, router.state.port)) {
        x.reply = plain(400, std::string(quarn_http1::describe(*fault)));
        x.keep_alive = false;
        return Claim::Refused;
    }
    if (router.shell && shell_http::claims(x.request.path)) return Claim::Shell;
    if (router.state.vexlo && vexlo_http::claims(x.request.path)) return Claim::Vexlo;
    return Claim::Guarded;
}

// The rest of a head from the socket, within the head's deadline. The deadline is armed only
// for this wait: arming it moves the connection's timer earlier, which wakes the watchdog, and a
// head that came whole (usually all of it comes with the first bytes) needs no timer.
asio::awaitable<bool> read_head_rest(Conn& conn, beast::flat_buffer& buffer, RequestReader& head,
                                     std::chrono::milliseconds deadline) {
    arm(conn, deadline);
    auto reading = head.read_head_rest(conn.socket, buffer);
    co_return co_await std::move(reading);
}

// The answer to a head whose bytes broke a rule, before the connection ends: what the client
// still sends is read and dropped for a moment, so that the close does not reset the connection
// before the client has read it.
asio::awaitable<void> refuse_head(Conn& conn, const RequestReader::Refusal& refused,
                                  std::chrono::milliseconds deadline) {
    enter_running(conn);
    arm(conn, deadline);
    auto res = to_beast(plain(refused.status, std::string(refused.text)), 11, false);
    enter(conn, Phase::Writing);
    if (const auto written = co_await write_reply(conn, res); !written) co_return;
    co_await linger(conn.socket);
}

// However the connection's coroutine ends, the server stops counting it: also when the coroutine
// is destroyed unfinished with its loop, so that no connection outlives its loop in the set.
struct Leave {
    Server& server;
    const std::shared_ptr<Conn>& conn;
    ~Leave() { server.remove(conn); }
};

// What a connection's buffer may hold at once: a head (its limit is 64 KiB) and a read. The
// parser takes a body's bytes as they come, but a line it has not seen the end of (a chunk size
// with endless extensions, a trailer without end) waits in the buffer: past this the request is
// unreadable.
constexpr std::size_t kHeldBytes = 256 * 1024;

} // namespace

asio::awaitable<void> run_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server> server) {
    const Leave leave{*server, conn};
    beast::flat_buffer buffer(kHeldBytes);
    Router& router = server->router;
    const ConnectionLimits& limits = router.state.limits;
    bool unread_body = false;
    // The two ends stay the same for the connection's life: asked once, not per request.
    const std::optional<Endpoints> endpoints = [&]() -> std::optional<Endpoints> {
        boost::system::error_code pe, le;
        const auto peer = conn->socket.remote_endpoint(pe);
        const auto local = conn->socket.local_endpoint(le);
        if (pe || le) return std::nullopt;
        return Endpoints{peer.address().to_string(), peer.port(), local.address().to_string(),
                         local.port()};
    }();
    RequestReader reader;
    std::string request_path; // for the log when a route fails; reused like the reader
    std::string reply_head;
    for (;;) {
        if (conn->closing) break;
        reader.next();
        if (buffer.size() == 0) {
            // Waiting for a request: read its first bytes here, so the head's deadline starts
            // when the request does.
            enter_idle(*conn);
            arm(*conn, limits.keep_alive_idle);
            co_await yield_to(conn->loop);
            const FirstBytes first = try_first_bytes(*conn, buffer);
            if (first == FirstBytes::Ended) break;
            if (first == FirstBytes::None) {
                const bool read = co_await wait_first_bytes(*conn, buffer);
                if (!read) break;
            }
        }
        if (conn->phase.load(std::memory_order_relaxed) != Phase::Head) enter(*conn, Phase::Head);
        auto head = reader.head_from_buffer(buffer);
        if (head == RequestReader::Head::More) {
            const auto read =
                co_await read_head_rest(*conn, buffer, reader, limits.header_deadline);
            head = read ? RequestReader::Head::Done : RequestReader::Head::Failed;
        }
        if (head == RequestReader::Head::Failed) {
            // Bytes that broke a rule are answered; a connection that failed or ended is not.
            if (const auto refused = reader.refusal())
                co_await refuse_head(*conn, *refused, limits.header_deadline);
            break;
        }
        enter_running(*conn);
        arm(*conn, std::nullopt);
        // Shed, but its request came in before the close did: it is answered first, and the
        // accept loop does not wait for this connection's descriptor meanwhile.
        if (conn->closing) server->keep_until_replied(conn);

        Exchange x{*conn, buffer, reader, limits, reader.request(), reader.keep_alive()};
        x.request.endpoints = endpoints;
        request_path.assign(x.request.path);
        const unsigned version = reader.version();

        // A route that fails (throws) is answered, logged, and ends only this connection.
        std::exception_ptr route_failure;
        try {
            switch (claim(router, x)) {
            case Claim::Refused:
                break;
            case Claim::Shell:
                co_await route_shell(router, x);
                break;
            case Claim::Vexlo:
                co_await route_vexlo(router, x);
                break;
            case Claim::Guarded:
                if (const auto own = co_await route_guarded(conn, *server, x); !own)
                    co_return; // the event stream's now
                break;
            }
        } catch (...) {
            route_failure = std::current_exception();
        }
        if (route_failure) {
            const auto info = crash::panic_of(route_failure);
            tracing::error(kTarget,
                           "route failed: " + info.payload.value_or("non-string panic payload"),
                           {{"path", request_path}});
            x.reply = envelope(500, quarn_contract::envelope::ipc_err("internal error"));
            x.keep_alive = false;
        }

        unread_body = (!x.body_taken && body_pending(reader)) || x.request_body_cut;
        if (unread_body) x.keep_alive = false;
        if (conn->closing) x.keep_alive = false;
        if (x.reply->stream || x.reply->declared_length) {
            const bool usable =
                co_await write_declared(conn->socket, std::move(*x.reply), version, x.keep_alive);
            if (!usable) {
                if (unread_body) co_await linger(conn->socket);
                break;
            }
            continue;
        }
        if (plain_head(*x.reply, version, x.keep_alive, reply_head)) {
            enter(*conn, Phase::Writing);
            auto parts = reply_parts(reply_head, x.reply->body);
            if (!write_now(*conn, parts)) break;
            if (!all_written(parts)) {
                const auto written = co_await write_rest(*conn, parts);
                if (!written) break;
            }
        } else {
            auto res = to_beast(std::move(*x.reply), version, x.keep_alive);
            enter(*conn, Phase::Writing);
            if (const auto written = co_await write_reply(*conn, res); !written) break;
        }
        if (!x.keep_alive) {
            if (unread_body) co_await linger(conn->socket);
            break;
        }
    }
    conn->ended = true;
    conn->deadline.cancel();
    close_socket(*conn, tcp::socket::shutdown_send);
}

} // namespace quarn_core::server
