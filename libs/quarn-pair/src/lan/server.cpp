// The LAN listener's network side: binding, the accept loop with its connection cap, and one
// connection's exchanges: each request read by the bounded reader, judged by the guard on its
// head, routed, and its reply written (the routes are in routes.cpp, the event stream in
// events.cpp, the TLS configuration and the TLS and WebSocket calls in stream.cpp).
#include "events.hpp"
#include "routes.hpp"

#include "quarn_pair/net.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_http1/inbox.hpp"
#include "quarn_http1/reader.hpp"
#include "quarn_http1/target.hpp"
#include "quarn_http1/write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

namespace quarn_pair::lan {

namespace asio = boost::asio;
using asio::use_awaitable;
using error::PairError;
namespace http1 = quarn_http1;
using guard::LanState;
using routes::BodyFault;
using routes::MediaReply;
using routes::Reply;
using routes::Request;
using routes::Response;
using routes::Upgrade;
constexpr auto tuple = asio::as_tuple(use_awaitable);

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kHeaderTime = std::chrono::seconds(30);
constexpr auto kBodyTime = std::chrono::seconds(30);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// ---- Connections ------------------------------------------------------------------------------

// Every open connection, so that a full listener sheds what does not serve and the stop can
// close all that are not being served. Below the cap a newcomer is taken, unless its address or
// host holds its share in connections being served already (then it is refused). At the cap, a
// newcomer from an address at its share, or else from a host (`net::host_of`) at its larger one,
// sheds one of that address's or host's own, and any other newcomer one of anyone's. Which one:
// first what has not finished its TLS handshake (found without a whole ClientHello at its first
// turn, then not looked at yet, then with its ClientHello read), and only then what has; among
// those at the earliest stage, one of the host and address holding most of them, the newcomer's
// own of two that hold as many, idle before reading, longest first. So a flood of connections
// held in their handshake, from one address or many of one host, pushes out its own and never a
// connection past its handshake, one host's flood never reaches another host's connections, and
// a connection that sends its ClientHello at once has the whole cap's worth of the flood's
// newcomers to do it in, even when the flood comes from its own address.
class Connections {
public:
    // In the order they give way, until Serving, which is never shed. In the TLS handshake:
    // looked at and found without a whole ClientHello, not looked at yet, with one.
    enum class State : std::uint8_t { Waiting, Accepted, Hello, Idle, Reading, Serving };
    struct Entry {
        asio::ip::address peer, host;
        State state = State::Accepted;
        std::uint64_t since = 0;
        std::function<void()> close;
    };
    // Sheds what must give way for a newcomer from `peer`; false when nothing can (every
    // candidate is being served), and the newcomer is then refused.
    bool make_room(const asio::ip::address& peer) {
        const auto host = net::host_of(peer);
        std::function<void()> close;
        {
            std::lock_guard g(m_);
            if (entries_.size() < kMaxConnections) {
                // Taken unless its address or host holds its share in connections being served
                // already: no newcomer sheds those, so they must never grow to the whole cap.
                std::size_t by_address = 0, by_host = 0;
                for (const auto& [id, e] : entries_) {
                    if (e.state != State::Serving) continue;
                    by_address += e.peer == peer;
                    by_host += e.host == host;
                }
                return by_address < kMaxConnectionsPerAddress && by_host < kMaxConnectionsPerHost;
            }
            const bool at_address = count(per_peer_, peer) >= kMaxConnectionsPerAddress;
            const bool at_host = count(per_host_, host) >= kMaxConnectionsPerHost;
            // What may give way, and of that the earliest stage: only those go.
            auto stage = [](State s) { return std::min(s, State::Idle); };
            std::vector<std::map<std::uint64_t, Entry>::iterator> candidates;
            State first = State::Serving;
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                const auto& e = it->second;
                if (e.state == State::Serving) continue;
                if (at_address ? e.peer != peer : at_host && e.host != host) continue;
                candidates.push_back(it);
                first = std::min(first, stage(e.state));
            }
            if (candidates.empty()) return false;
            std::erase_if(candidates, [&](auto it) { return stage(it->second.state) != first; });
            // Who holds most is counted in that stage alone: a phone's connections being served
            // or past their handshake do not make its newest the one to go.
            Counts hosts, peers;
            for (const auto it : candidates) {
                ++hosts[it->second.host];
                ++peers[it->second.peer];
            }
            auto before = [&](const Entry& a, const Entry& b) {
                const auto ha = hosts[a.host], hb = hosts[b.host];
                if (ha != hb) return ha > hb;
                const auto ca = peers[a.peer], cb = peers[b.peer];
                if (ca != cb) return ca > cb;
                if ((a.peer == peer) != (b.peer == peer)) return a.peer == peer;
                if (a.state != b.state) return a.state < b.state;
                return a.since < b.since;
            };
            auto best = candidates.front();
            for (const auto it : candidates)
                if (before(it->second, best->second)) best = it;
            close = best->second.close;
            drop(best);
        }
        close();
        return true;
    }
    std::uint64_t add(const asio::ip::address& peer, State state, std::function<void()> close) {
        std::lock_guard g(m_);
        const auto id = ++next_;
        const auto host = net::host_of(peer);
        entries_[id] = Entry{peer, host, state, ++tick_, std::move(close)};
        ++per_peer_[peer];
        ++per_host_[host];
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard g(m_);
        if (auto it = entries_.find(id); it != entries_.end()) drop(it);
    }
    // In its handshake a connection keeps the place of its accept: the one that has had longest
    // to finish goes first. Past it, the place is that of its latest idle or reading.
    void set(std::uint64_t id, State state) {
        std::lock_guard g(m_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            it->second.state = state;
            if (state >= State::Idle) it->second.since = ++tick_;
        }
    }
    // The stop's: every connection not being served, those still in their TLS handshake or
    // reading a request among them, so that a peer that connects and sends nothing does not
    // hold the program's end.
    void close_unserved() {
        std::vector<std::function<void()>> closes;
        {
            std::lock_guard g(m_);
            for (auto& [id, e] : entries_)
                if (e.state != State::Serving) closes.push_back(e.close);
        }
        for (auto& c : closes)
            c();
    }

private:
    using Counts = std::map<asio::ip::address, std::size_t>;
    static std::size_t count(const Counts& counts, const asio::ip::address& key) {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    static void release(Counts& counts, const asio::ip::address& key) {
        const auto it = counts.find(key);
        if (--it->second == 0) counts.erase(it);
    }
    void drop(std::map<std::uint64_t, Entry>::iterator it) {
        release(per_peer_, it->second.peer);
        release(per_host_, it->second.host);
        entries_.erase(it);
    }

    mutable std::mutex m_;
    std::uint64_t next_ = 0, tick_ = 0;
    std::map<std::uint64_t, Entry> entries_;
    Counts per_peer_, per_host_;
};

// Whether a whole first TLS record of the handshake kind (a ClientHello) waits on the socket,
// looked at without taking it.
bool hello_arrived(int fd) {
    std::array<unsigned char, 5> header{};
    const auto got = ::recv(fd, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(header.size()) || header[0] != 0x16 || header[1] != 0x03)
        return false;
    const std::size_t record = 5 + ((std::size_t{header[3]} << 8) | header[4]);
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) >= record;
}

// Sends once the last holder is gone: the accept loop and every connection hold one.
struct Drain {
    quarn_async::OneshotSender<bool> done;
    explicit Drain(quarn_async::OneshotSender<bool> tx) : done(std::move(tx)) {}
    ~Drain() { done.send(true); }
};

// ---- One connection -------------------------------------------------------------------------

// The head of a reply, with its length and, when the connection ends after it, its close.
std::string reply_head(unsigned status, http1::Fields fields, std::uint64_t length,
                       bool keep_alive) {
    http1::frame(fields, length, !keep_alive, http1::Spelling::Title);
    return http1::response_head(status, fields);
}

asio::awaitable<void> write_media(TlsConn& stream, MediaReply& m, bool keep_alive,
                                  boost::system::error_code& failed) {
    const std::string head = reply_head(m.status, std::move(m.fields), m.count, keep_alive);
    stream.expires_after(kBodyTime);
    const auto ec = co_await stream.write(head);
    if (ec) {
        failed = ec;
        co_return;
    }
    std::uint64_t offset = m.first, left = m.count;
    while (left > 0) {
        auto fd = m.fd;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(media::kChunk, left));
        auto read = [fd, want, offset] {
            std::string buf(want, '\0');
            ssize_t got;
            do {
                got = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(offset));
            } while (got < 0 && errno == EINTR);
            buf.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            return buf;
        };
        auto chunk = co_await quarn_async::run_blocking(std::move(read));
        if (chunk.empty()) {
            failed = asio::error::eof; // the file shrank: the reply ends short
            co_return;
        }
        stream.expires_after(kBodyTime);
        const auto wec = co_await stream.write(chunk);
        if (wec) {
            failed = wec;
            co_return;
        }
        offset += chunk.size();
        left -= chunk.size();
    }
}

asio::awaitable<void> serve(std::shared_ptr<TlsConn> conn, asio::ip::address peer, LanState state,
                            std::shared_ptr<Connections> conns, std::uint64_t id,
                            std::shared_ptr<CloseSlot> slot,
                            [[maybe_unused]] std::shared_ptr<Drain> drain) {
    struct Leave {
        std::shared_ptr<Connections> c;
        std::uint64_t id;
        std::shared_ptr<CloseSlot> slot;
        ~Leave() {
            slot->fn = nullptr;
            c->remove(id);
        }
    } leave{conns, id, slot};
    TlsConn& stream = *conn;
    slot->fn = [&stream] { stream.close(); };
    using State = Connections::State;
    // Its first turn: without a whole ClientHello waiting it is among the first to give way, until
    // the handshake has read one.
    conns->set(id, hello_arrived(stream.native_handle()) ? State::Hello : State::Waiting);
    stream.on_hello([&conns, id] { conns->set(id, State::Hello); });
    stream.expires_after(kHandshakeTime);
    // Awaited results are named before they are tested: with the co_await in the condition,
    // g++ 12 freed the awaited call's frame while it still ran.
    const auto refused = co_await stream.handshake();
    stream.on_hello(nullptr);
    if (refused) co_return;
    http1::Reader reader(http1::Side::Request, http1::Limits{.head = 16 * 1024,
                                                             .fields = 100,
                                                             .chunk_line = 1024,
                                                             .trailer = 4 * 1024,
                                                             .body = state.body_limit});
    // Bytes received that the reader has not taken yet: the rest of a head's read, a pipelined
    // next request.
    http1::Inbox received;
    std::array<char, 16 * 1024> chunk;
    auto receive = [&]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await stream.read_some(chunk);
        if (ec) co_return false;
        received.append(std::string_view(chunk.data(), n));
        co_return true;
    };
    // Feeds the reader until it reaches `phase`, reading more within the stream's expiry; false
    // when the stream ended, timed out, or the bytes broke a rule (then `reader.error()`).
    auto read_to = [&](http1::Phase phase) -> asio::awaitable<bool> {
        for (;;) {
            if (received.feed(reader, phase)) co_return true;
            if (reader.error()) co_return false;
            if (const auto more = co_await receive(); !more) co_return false;
        }
    };
    // A head that breaks a rule of the one reader, or whose target names a host, is answered as
    // every server of the program answers it, and the connection ends with it.
    auto refuse = [&](unsigned status, std::string_view text) -> asio::awaitable<void> {
        std::string bytes =
            reply_head(status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.size(), false);
        bytes += text;
        stream.expires_after(kBodyTime);
        co_await stream.write(bytes);
    };
    for (;;) {
        if (state.stop->get()) break;
        conns->set(id, State::Idle);
        // A stop between the check above and being marked idle has not closed this one.
        if (state.stop->get()) break;
        reader.reset();
        reader.limit_body(state.body_limit);
        stream.expires_after(kHeaderTime);
        if (received.empty()) {
            const auto more = co_await receive();
            if (!more) break;
        }
        conns->set(id, State::Reading);
        if (const auto head_read = co_await read_to(http1::Phase::Body); !head_read) {
            const auto status =
                reader.error() ? http1::refusal_status(*reader.error()) : std::nullopt;
            if (status) co_await refuse(*status, http1::describe(*reader.error()));
            break;
        }
        // The listener has no host name of its own: no absolute-form target is meant for it.
        if (const auto fault =
                http1::check_target(reader.head().method, reader.head().target, std::nullopt)) {
            co_await refuse(400, http1::describe(*fault));
            break;
        }
        Request req{reader.head(), {}};
        const auto path = req.path();
        const bool pair_group = path == "/v1/pair/claim" || path == "/v1/pair/refresh" ||
                                path == "/v1/pair/forget" || path.starts_with("/v1/pair/claim/");
        reader.limit_body(pair_group ? kPairBodyLimit : state.body_limit);
        BodyFault fault = BodyFault::None;
        bool close_after = false;
        Reply reply;
        auto guarded = routes::guard_head(state, req);
        if (!guarded) {
            // Refused on its head: the body is not waited for. One that came with the head is
            // taken, so the connection can go on; otherwise it ends after the reply.
            const bool whole =
                !reader.declared_too_large() && received.feed(reader, http1::Phase::Done);
            close_after = !whole;
            reply = std::move(guarded.error());
        } else {
            // The length is known from the head: a body past the limit is not read at all.
            if (reader.declared_too_large()) {
                fault = BodyFault::TooLarge;
                close_after = true;
            } else if (reader.phase() != http1::Phase::Done) {
                stream.expires_after(kBodyTime);
                if (const auto body_read = co_await read_to(http1::Phase::Done); !body_read) {
                    const auto e = reader.error();
                    if (!e) break; // the stream ended or timed out
                    fault = *e == http1::Error::BodyTooLarge ? BodyFault::TooLarge
                                                             : BodyFault::Unreadable;
                    close_after = true;
                }
            }
            if (fault == BodyFault::None) req.body = reader.take_body();
            stream.expires_never();
            conns->set(id, State::Serving);
            reply = co_await routes::handle(state, req, fault, peer, std::move(*guarded));
        }
        stream.expires_never();
        const bool keep = req.head.keep_alive() && !close_after && !state.stop->get();
        if (auto* up = std::get_if<Upgrade>(&reply)) {
            co_await events::route(std::move(conn), req.head, std::move(up->device),
                                   std::move(state), slot);
            co_return;
        }
        if (auto* m = std::get_if<MediaReply>(&reply)) {
            boost::system::error_code failed;
            co_await write_media(stream, *m, keep, failed);
            if (failed || !keep) break;
            continue;
        }
        auto& res = std::get<Response>(reply);
        std::string bytes = reply_head(res.status, std::move(res.fields), res.body.size(), keep);
        bytes += res.body;
        stream.expires_after(kBodyTime);
        const auto wec = co_await stream.write(bytes);
        if (wec || !keep) break;
    }
    stream.expires_after(std::chrono::seconds(2));
    co_await stream.shutdown();
}

} // namespace

// ---- Listener -------------------------------------------------------------------------------

struct RunningLan::Inner {
    asio::ip::tcp::endpoint addr;
    std::shared_ptr<quarn_async::Watch<bool>> stop =
        std::make_shared<quarn_async::Watch<bool>>(false);
    std::shared_ptr<Connections> conns = std::make_shared<Connections>();
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::optional<quarn_async::OneshotReceiver<bool>> drained;
    std::atomic<bool> stopped{false};

    void signal_stop() {
        if (stopped.exchange(true)) return;
        stop->set(true);
        asio::post(acceptor->get_executor(), [a = acceptor] {
            boost::system::error_code ignored;
            a->cancel(ignored);
            a->close(ignored);
        });
        conns->close_unserved();
    }
};

RunningLan::RunningLan(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
RunningLan::RunningLan(RunningLan&&) noexcept = default;
RunningLan::~RunningLan() {
    if (inner_) inner_->signal_stop();
}

asio::ip::tcp::endpoint RunningLan::addr() const {
    return inner_ ? inner_->addr : asio::ip::tcp::endpoint();
}

asio::awaitable<void> RunningLan::shutdown() {
    auto inner = std::move(inner_);
    if (!inner) co_return;
    inner->signal_stop();
    if (inner->drained) co_await inner->drained->receive();
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<TlsContext> ctx, LanState state,
                                  std::shared_ptr<Connections> conns, bool allow_loopback,
                                  [[maybe_unused]] std::shared_ptr<Drain> drain) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    while (!state.stop->get()) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), tuple);
        if (state.stop->get()) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
            backoff.expires_after(kAcceptBackoff);
            co_await backoff.async_wait(tuple);
            continue;
        }
        boost::system::error_code pec;
        const auto remote = socket.remote_endpoint(pec);
        if (pec || !accept::lan_addr_allowed(remote.address(), allow_loopback)) {
            socket.close(pec);
            continue;
        }
        const auto peer = net::unmapped(remote.address());
        if (!conns->make_room(peer)) {
            socket.close(pec);
            continue;
        }
        // A ClientHello that came with the connection counts from the start: a client that sends
        // its own at once is not shed for the want of a turn of its handshake on a busy listener.
        const auto first = hello_arrived(socket.native_handle()) ? Connections::State::Hello
                                                                 : Connections::State::Accepted;
        auto stream = std::make_shared<TlsConn>(asio::ip::tcp::socket(std::move(socket)), *ctx);
        auto sock_exec = stream->get_executor();
        auto slot = std::make_shared<CloseSlot>();
        // Closing runs on the connection's own strand, where its operations run.
        const auto id = conns->add(peer, first, [slot, sock_exec] {
            asio::post(sock_exec, [slot] {
                if (slot->fn) slot->fn();
            });
        });
        asio::co_spawn(
            sock_exec,
            [stream, peer = remote.address(), state, conns, id, slot,
             drain]() mutable -> asio::awaitable<void> {
                co_await serve(stream, peer, state, conns, id, slot, drain);
            },
            asio::detached);
    }
}

} // namespace

asio::awaitable<std::expected<RunningLan, PairError>>
serve_lan(LanOptions options, std::shared_ptr<service::PairService> service,
          const tls::TlsIdentity& identity, std::shared_ptr<CoreForward> forward) {
    if (!accept::lan_addr_allowed(options.addr.address(), options.allow_loopback))
        co_return std::unexpected(PairError(PairError::NotPrivate{options.addr.address()}));
    auto ctx = make_acceptor(identity);
    if (!ctx) co_return std::unexpected(ctx.error());
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(executor);
    auto bind = [&](const asio::ip::tcp::endpoint& at) -> boost::system::error_code {
        boost::system::error_code ec;
        acceptor->close(ec);
        acceptor->open(at.protocol(), ec);
        if (ec) return ec;
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        acceptor->bind(at, ec);
        if (ec) return ec;
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        return ec;
    };
    auto ec = bind(options.addr);
    if (ec == asio::error::address_in_use && options.port_fallback && options.addr.port() != 0)
        ec = bind(asio::ip::tcp::endpoint(options.addr.address(), 0));
    if (ec) {
        co_return std::unexpected(PairError(
            PairError::Bind{options.addr, std::error_code(ec.value(), std::system_category())}));
    }
    auto inner = std::make_shared<RunningLan::Inner>();
    inner->addr = acceptor->local_endpoint(ec);
    if (ec)
        co_return std::unexpected(
            PairError(PairError::Io{std::error_code(ec.value(), std::system_category())}));
    inner->acceptor = acceptor;
    auto [tx, rx] = quarn_async::oneshot<bool>();
    inner->drained.emplace(std::move(rx));
    auto drain = std::make_shared<Drain>(std::move(tx));
    LanState state{std::move(service), std::move(forward), std::make_shared<media::Digests>(),
                   inner->stop, options.body_limit};
    asio::co_spawn(
        executor,
        [acceptor, ctx = *ctx, state, conns = inner->conns, allow = options.allow_loopback,
         drain]() mutable -> asio::awaitable<void> {
            co_await accept_loop(acceptor, ctx, state, conns, allow, std::move(drain));
        },
        asio::detached);
    co_return RunningLan(std::move(inner));
}

} // namespace quarn_pair::lan
