// The LAN listener's network side: binding, the TLS configuration, the accept loop with its
// connection cap, one connection's exchanges, the guard, and the routes' replies.
#include "quarn_pair/lan.hpp"

#include "quarn_pair/net.hpp"
#include "quarn_pair/scope.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_http1/reader.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>

namespace quarn_pair::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using error::PairError;
namespace http1 = quarn_http1;
using Tls = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
constexpr auto tuple = asio::as_tuple(use_awaitable);

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kHeaderTime = std::chrono::seconds(30);
constexpr auto kBodyTime = std::chrono::seconds(30);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr std::size_t kChunk = 65'536;

// ---- Connections ------------------------------------------------------------------------------

// Every open connection, so that a full listener sheds what does not serve and the stop can
// close those waiting for a request. A newcomer sheds the connection idle longest, else the one
// that has been in its TLS handshake or reading its request longest: a phone sends its request at
// once and is soon served, so hosts that drip their requests cannot keep it out.
class Connections {
public:
    enum class State : std::uint8_t { Idle, Reading, Serving };
    struct Entry {
        State state = State::Reading; // from the accept: its handshake
        std::uint64_t since = 0;
        std::function<void()> close;
    };
    std::uint64_t add(std::function<void()> close) {
        std::lock_guard g(m_);
        const auto id = ++next_;
        entries_[id] = Entry{State::Reading, ++tick_, std::move(close)};
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard g(m_);
        entries_.erase(id);
    }
    void set(std::uint64_t id, State state) {
        std::lock_guard g(m_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            it->second.state = state;
            it->second.since = ++tick_;
        }
    }
    std::size_t size() const {
        std::lock_guard g(m_);
        return entries_.size();
    }
    // Closes the connection idle longest, else the one reading longest; false when every
    // connection is being served.
    bool shed_one() {
        std::function<void()> close;
        {
            std::lock_guard g(m_);
            auto best = entries_.end();
            for (const auto state : {State::Idle, State::Reading}) {
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->second.state == state &&
                        (best == entries_.end() || it->second.since < best->second.since))
                        best = it;
                if (best != entries_.end()) break;
            }
            if (best == entries_.end()) return false;
            close = best->second.close;
            entries_.erase(best);
        }
        close();
        return true;
    }
    void close_idle() {
        std::vector<std::function<void()>> closes;
        {
            std::lock_guard g(m_);
            for (auto& [id, e] : entries_)
                if (e.state == State::Idle) closes.push_back(e.close);
        }
        for (auto& c : closes)
            c();
    }

private:
    mutable std::mutex m_;
    std::uint64_t next_ = 0, tick_ = 0;
    std::map<std::uint64_t, Entry> entries_;
};

// How to close one connection's socket, whatever it is wrapped in now. Used only on the
// connection's own strand.
struct CloseSlot {
    std::function<void()> fn;
};

// Sends once the last holder is gone: the accept loop and every connection hold one.
struct Drain {
    quarn_async::OneshotSender<bool> done;
    explicit Drain(quarn_async::OneshotSender<bool> tx) : done(std::move(tx)) {}
    ~Drain() { done.send(true); }
};

// ---- Digests of served files ---------------------------------------------------------------

struct Opened {
    std::uint64_t len = 0;
    std::array<std::uint8_t, 32> digest{};
    std::shared_ptr<int> fd;
};

class Digests {
public:
    std::expected<Opened, std::error_code> open(const std::filesystem::path& path) {
        const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (raw < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        auto fd = std::shared_ptr<int>(new int(raw), [](int* p) {
            ::close(*p);
            delete p;
        });
        struct stat st {};
        if (::fstat(raw, &st) != 0)
            return std::unexpected(std::error_code(errno, std::generic_category()));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        const auto len = static_cast<std::uint64_t>(st.st_size);
        const std::int64_t modified = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
        {
            std::lock_guard g(m_);
            if (auto it = map_.find(path.string());
                it != map_.end() && it->second.len == len && it->second.modified == modified)
                return Opened{len, it->second.digest, fd};
        }
        quarn_storage::hash::Hasher hasher;
        std::vector<char> buf(kChunk);
        std::uint64_t done = 0;
        while (done < len) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, len - done));
            const ssize_t n = ::pread(raw, buf.data(), want, static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::error_code(errno, std::generic_category()));
            }
            if (n == 0) break;
            hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            done += static_cast<std::uint64_t>(n);
        }
        Opened opened{len, {}, fd};
        const auto digest = hasher.finish_bytes();
        std::copy_n(digest.begin(), std::min<std::size_t>(32, digest.size()),
                    opened.digest.begin());
        std::lock_guard g(m_);
        if (map_.size() > 255) map_.clear();
        map_[path.string()] = Entry{len, modified, opened.digest};
        return opened;
    }
    std::size_t hashed = 0;

private:
    struct Entry {
        std::uint64_t len;
        std::int64_t modified;
        std::array<std::uint8_t, 32> digest;
    };
    std::mutex m_;
    std::map<std::string, Entry> map_;
};

// ---- Shared route state ---------------------------------------------------------------------

struct LanState {
    std::shared_ptr<service::PairService> service;
    std::shared_ptr<CoreForward> forward;
    std::shared_ptr<Digests> digests;
    std::shared_ptr<quarn_async::Watch<bool>> stop;
    std::size_t body_limit = 0;
};

// ---- Replies --------------------------------------------------------------------------------

void no_store(Response& r) {
    r.set(http::field::cache_control, "no-store");
}

Response envelope(unsigned status,
                  const quarn_contract::envelope::IpcResult<quarn_json::Value>& result) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, "application/json");
    no_store(r);
    r.body() = quarn_contract::envelope::reply_text(result);
    return r;
}

Response failure(unsigned status, std::string text) {
    return envelope(status, quarn_contract::envelope::ipc_err(std::move(text)));
}

Response unauthorized() {
    Response r = failure(401, "unauthorized");
    r.set(http::field::www_authenticate, "Bearer");
    return r;
}

Response wire(error::WireCode code) {
    Response r = failure(reply::wire_status(code), std::string(error::wire_text(code)));
    if (code == error::WireCode::TokenExpired) r.set(http::field::www_authenticate, "Bearer");
    return r;
}

Response service_error(const PairError& e) {
    if (const auto* code = e.wire()) return wire(*code);
    if (const auto* bad = e.get<PairError::BadRequest>())
        return failure(400, "invalid pairing request: " + bad->field);
    if (e.get<PairError::NoSuchDevice>()) return wire(error::WireCode::DeviceRevoked);
    return failure(500, "pairing is unavailable");
}

Response json_ok(unsigned status, std::string body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, "application/json");
    no_store(r);
    r.body() = std::move(body);
    return r;
}

enum class BodyFault { None, TooLarge, Unreadable };

std::optional<std::string_view> header(const Request& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}
std::optional<std::string_view> header(const Request& req, std::string_view name) {
    auto it = req.find(beast::string_view(name.data(), name.size()));
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<Response> body_fault(BodyFault fault) {
    if (fault == BodyFault::TooLarge) return failure(413, "request body is too large");
    if (fault == BodyFault::Unreadable) return failure(400, "request body could not be read");
    return std::nullopt;
}

template <class T> std::expected<T, Response> json_body(const Request& req, BodyFault fault) {
    if (auto r = body_fault(fault)) return std::unexpected(std::move(*r));
    if (!reply::is_json(header(req, http::field::content_type)))
        return std::unexpected(failure(415, "content-type must be application/json"));
    auto record = quarn_json::from_text<T>(req.body());
    if (!record) return std::unexpected(failure(400, "invalid pairing request: body"));
    return std::move(*record);
}

std::optional<std::string> pct_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = quarn_json::ascii::hex_value(s[i + 1]);
        const int lo = quarn_json::ascii::hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The route's view of a request read by the bounded reader: a message of the HTTP library, which
// the replies and the WebSocket upgrade are written with.
Request head_request(const http1::Head& head) {
    Request req;
    req.method_string(head.method);
    req.target(head.target);
    req.version(10 + static_cast<int>(head.minor));
    for (const auto& f : head.fields)
        req.insert(f.name, f.value);
    return req;
}

// ---- Media replies --------------------------------------------------------------------------

struct MediaReply {
    http::response<http::empty_body> head;
    std::shared_ptr<int> fd;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

struct Upgrade {
    service::types::DeviceCtx device;
};

using Reply = std::variant<Response, MediaReply, Upgrade>;

// ---- Handlers -------------------------------------------------------------------------------

asio::awaitable<Response> claim_route(const LanState& s, const Request& req, BodyFault fault,
                                      const asio::ip::address& peer) {
    if (!s.service->session_open()) co_return unauthorized();
    auto body = json_body<quarn_contract::pair::ClaimRequest>(req, fault);
    if (!body) co_return std::move(body.error());
    auto accepted = s.service->claim(std::move(*body), net::unmapped(peer));
    if (!accepted) co_return service_error(accepted.error());
    co_return json_ok(202, quarn_json::to_text(*accepted));
}

Response poll_route(const LanState& s, const Request& req, const std::string& pairing_id) {
    if (!s.service->session_or_claims()) return unauthorized();
    const auto nonce = header(req, "x-quarn-nonce");
    bool ok = nonce.has_value();
    for (unsigned char c : nonce.value_or(""))
        ok = ok && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (!ok) return failure(400, "invalid pairing request: nonce");
    return json_ok(200,
                   quarn_contract::pair::claim_status_text(s.service->poll(pairing_id, *nonce)));
}

template <class F> asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(F f) {
    try {
        co_return co_await quarn_async::run_blocking(std::move(f));
    } catch (...) {
        co_return std::nullopt;
    }
}

asio::awaitable<Response> refresh_route(const LanState& s, const Request& req, BodyFault fault,
                                        const asio::ip::address& peer) {
    auto body = json_body<quarn_contract::pair::RefreshRequest>(req, fault);
    if (!body) co_return std::move(body.error());
    auto service = s.service;
    // Named, not a temporary of the co_await expression: g++ 12 destroys such a temporary twice.
    auto job = [service, r = std::move(*body), p = net::unmapped(peer)]() mutable {
        return service->refresh(std::move(r), p);
    };
    auto result = co_await blocking(std::move(job));
    if (!result) co_return failure(500, "pairing is unavailable");
    if (!*result) co_return service_error(result->error());
    co_return json_ok(200, quarn_json::to_text(**result));
}

asio::awaitable<Response> forget_route(const LanState& s, const service::types::DeviceCtx& device) {
    auto service = s.service;
    auto job = [service, id = device.device_id] {
        return service->end_one(id, table::RevokeReason::Forget);
    };
    auto result = co_await blocking(std::move(job));
    if (!result) co_return failure(500, "pairing is unavailable");
    if (!*result) co_return service_error(result->error());
    Response r{http::status::no_content, 11};
    co_return r;
}

asio::awaitable<Response> invoke_route(const LanState& s, const service::types::DeviceCtx& device,
                                       const std::string& channel, const Request& req,
                                       BodyFault fault) {
    if (!quarn_core::registry::valid_channel_name(channel))
        co_return failure(400, "channel name is invalid");
    if (!scope::in_phone_scope(device.scopes) || !scope::ScopeFilter::classify_invoke(channel))
        co_return wire(error::WireCode::ScopeDenied);
    if (auto r = body_fault(fault)) co_return std::move(*r);
    auto args = invoke::parse_args(header(req, http::field::content_type), req.body());
    if (!args) co_return failure(args.error().status, args.error().text);
    auto key = invoke::idempotency_key(header(req, "idempotency-key"));
    if (!key) co_return failure(key.error().status, key.error().text);
    // The Core's forwarder takes no idempotency key; the check above still refuses bad ones.
    quarn_core::pair_lan::DeviceCall call{channel, device.device_id};
    quarn_core::registry::Args call_args(std::move(*args));
    auto outcome = co_await s.forward->invoke(std::move(call), std::move(call_args));
    if (auto* v = std::get_if<quarn_json::Value>(&outcome))
        co_return envelope(200, quarn_contract::envelope::ipc_ok(std::move(*v)));
    if (auto* e = std::get_if<quarn_core::registry::HandlerError>(&outcome))
        co_return envelope(200, quarn_contract::envelope::ipc_err(e->message));
    co_return failure(404, quarn_core::registry::unknown_channel_text(channel));
}

asio::awaitable<Reply> media_route(const LanState& s, const service::types::DeviceCtx& device,
                                   const std::string& id, const Request& req) {
    if (!media::valid_track_id(id)) co_return failure(400, "track id is invalid");
    if (!scope::in_phone_scope(device.scopes)) co_return wire(error::WireCode::ScopeDenied);
    std::string track = id;
    auto path = co_await s.forward->track_path(std::move(track));
    if (!path) co_return failure(404, "no such track");
    auto digests = s.digests;
    auto job = [digests, p = *path] { return digests->open(p); };
    auto opened = co_await blocking(std::move(job));
    if (!opened || !*opened) co_return failure(404, "no such track");
    const Opened& o = **opened;
    std::optional<std::string_view> range = header(req, http::field::range);
    if (range) {
        for (unsigned char c : *range)
            if (c != '\t' && (c < 0x20 || c > 0x7E)) range.reset();
    }
    const auto sp = range::span(range, o.len);
    if (std::holds_alternative<range::Unsatisfiable>(sp)) {
        Response r = failure(416, "range not satisfiable");
        r.set(http::field::content_range, "bytes */" + std::to_string(o.len));
        co_return r;
    }
    MediaReply m;
    m.fd = o.fd;
    m.head.version(11);
    if (const auto* p = std::get_if<range::Partial>(&sp)) {
        m.head.result(http::status::partial_content);
        m.first = p->start;
        m.count = p->end - p->start + 1;
    } else {
        m.head.result(http::status::ok);
        m.count = o.len;
    }
    m.head.set(http::field::content_type, "application/octet-stream");
    m.head.set(http::field::content_length, std::to_string(m.count));
    m.head.set(http::field::accept_ranges, "bytes");
    m.head.set(http::field::cache_control, "no-store");
    m.head.set("repr-digest", "sha-256=:" + deps::b64_encode(o.digest) + ":");
    if (const auto* p = std::get_if<range::Partial>(&sp))
        m.head.set(http::field::content_range, "bytes " + std::to_string(p->start) + "-" +
                                                   std::to_string(p->end) + "/" +
                                                   std::to_string(o.len));
    co_return m;
}

// The guard, from the request's head alone: a refusal, or the device the request acts for (none
// on the open pairing paths).
std::expected<std::optional<service::types::DeviceCtx>, Response> guard_head(const LanState& s,
                                                                             const Request& req) {
    if (req.find(http::field::origin) != req.end() || req.find("sec-fetch-site") != req.end())
        return std::unexpected(failure(403, "browser requests are not allowed"));
    std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (guard::open_path(path)) return std::nullopt;
    auto token = guard::bearer(header(req, http::field::authorization));
    if (!token) return std::unexpected(unauthorized());
    auto authed = s.service->authenticate(*token);
    if (!authed) return std::unexpected(service_error(authed.error()));
    return std::optional<service::types::DeviceCtx>(std::move(*authed));
}

// The route, once the guard has passed the request.
asio::awaitable<Reply> handle(const LanState& s, const Request& req, BodyFault fault,
                              const asio::ip::address& peer,
                              std::optional<service::types::DeviceCtx> device) {
    std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = req.method();
    auto segment = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (!path.starts_with(prefix)) return std::nullopt;
        auto rest = path.substr(prefix.size());
        if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
        return rest;
    };
    auto wrong_method = [] {
        Response r{http::status::method_not_allowed, 11};
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = "Method Not Allowed";
        return r;
    };
    auto decoded = [](std::string_view raw) { return pct_decode(raw); };
    auto bad_segment = [] {
        Response r{http::status::bad_request, 11};
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = "Invalid URL";
        return r;
    };

    if (path == "/v1/pair/claim") {
        if (method != http::verb::post) co_return wrong_method();
        co_return co_await claim_route(s, req, fault, peer);
    }
    if (auto id = segment("/v1/pair/claim/")) {
        if (method != http::verb::get) co_return wrong_method();
        auto d = decoded(*id);
        if (!d) co_return bad_segment();
        co_return poll_route(s, req, *d);
    }
    if (path == "/v1/pair/refresh") {
        if (method != http::verb::post) co_return wrong_method();
        co_return co_await refresh_route(s, req, fault, peer);
    }
    if (path == "/v1/pair/forget") {
        if (method != http::verb::post) co_return wrong_method();
        co_return co_await forget_route(s, *device);
    }
    if (auto ch = segment("/v1/ipc/")) {
        if (method != http::verb::post) co_return wrong_method();
        auto d = decoded(*ch);
        if (!d) co_return bad_segment();
        co_return co_await invoke_route(s, *device, *d, req, fault);
    }
    if (path == "/v1/events") {
        if (method != http::verb::get) co_return wrong_method();
        if (!websocket::is_upgrade(req)) {
            Response r{http::status::bad_request, 11};
            r.set(http::field::content_type, "text/plain; charset=utf-8");
            r.body() = "Connection header did not include 'upgrade'";
            co_return r;
        }
        co_return Upgrade{*device};
    }
    if (auto id = segment("/v1/media/track/")) {
        if (method != http::verb::get) co_return wrong_method();
        auto d = decoded(*id);
        if (!d) co_return bad_segment();
        co_return co_await media_route(s, *device, *d, req);
    }
    co_return failure(404, "not found");
}

// ---- Event stream ---------------------------------------------------------------------------

using Ws = websocket::stream<Tls>;

struct StreamFlags {
    std::atomic<bool> revoked{false}, shutdown{false}, gone{false};
};

asio::awaitable<void> read_frames(std::shared_ptr<Ws> ws, std::shared_ptr<StreamFlags> flags,
                                  quarn_core::events::Subscription::Interrupter wake) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, tuple);
        if (ec) break;
        buffer.consume(n);
    }
    flags->gone = true;
    wake();
}

asio::awaitable<void> watch_notices(quarn_core::events::Subscription notices,
                                    std::shared_ptr<service::PairService> service,
                                    std::string device_id, std::shared_ptr<StreamFlags> flags,
                                    quarn_core::events::Subscription::Interrupter wake) {
    for (;;) {
        auto r = co_await notices.receive();
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&r)) {
            auto n = service::types::notice_from_value((*e)->event().payload);
            const auto* rev = n ? std::get_if<service::types::Revoked>(&*n) : nullptr;
            if (rev && rev->device_id == device_id) break;
            continue;
        }
        if (std::holds_alternative<quarn_core::events::Lagged>(r)) {
            if (!service->device_active(device_id)) break;
            continue;
        }
        co_return; // closed or interrupted
    }
    flags->revoked = true;
    wake();
}

asio::awaitable<void> watch_stop(quarn_async::WatchReceiver<bool> stop,
                                 std::shared_ptr<StreamFlags> flags,
                                 quarn_core::events::Subscription::Interrupter wake) {
    try {
        co_await stop.wait_for([](bool raised) { return raised; });
    } catch (const boost::system::system_error&) {
        co_return;
    }
    flags->shutdown = true;
    wake();
}

asio::awaitable<void> pump(std::shared_ptr<Ws> ws, service::types::DeviceCtx device,
                           quarn_core::events::Subscription events,
                           quarn_core::events::Subscription notices, LanState state) {
    auto executor = co_await asio::this_coro::executor;
    const auto filter = scope::ScopeFilter::from_scopes(device.scopes);
    auto flags = std::make_shared<StreamFlags>();
    auto wake = events.interrupter();
    auto stop_notices = notices.interrupter();
    // The close frame is written as it stands and the connection ends: the pump does not wait
    // for the phone's answering close frame, which the WebSocket layer's own close would.
    auto close = [&](std::uint16_t code, std::string_view reason) -> asio::awaitable<void> {
        std::string frame;
        frame += static_cast<char>(0x88);
        frame += static_cast<char>(2 + reason.size());
        frame += static_cast<char>(code >> 8);
        frame += static_cast<char>(code & 0xFF);
        frame += reason;
        ws->next_layer().next_layer().expires_after(std::chrono::seconds(5));
        co_await asio::async_write(ws->next_layer(), asio::buffer(frame), tuple);
        // Nothing more is sent; the frame reader drains the phone's answer until it hangs up or
        // the deadline above passes, and the connection closes with it.
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(asio::socket_base::shutdown_send, ignored);
    };
    if (!state.service->device_active(device.device_id)) {
        stop_notices();
        co_await close(4401, "device_revoked");
        co_return;
    }
    asio::co_spawn(executor, read_frames(ws, flags, wake), asio::detached);
    asio::co_spawn(executor,
                   watch_notices(std::move(notices), state.service, device.device_id, flags, wake),
                   asio::detached);
    auto stop_rx = state.stop->subscribe();
    auto cancel_stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor, watch_stop(stop_rx, flags, wake),
        asio::bind_cancellation_slot(cancel_stop->slot(), [cancel_stop](std::exception_ptr) {}));
    ws->text(true);
    for (;;) {
        if (flags->revoked) {
            co_await close(4401, "device_revoked");
            break;
        }
        if (flags->shutdown || state.stop->get()) {
            co_await close(1001, "shutdown");
            break;
        }
        if (flags->gone) break;
        auto r = co_await events.receive();
        std::string text;
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&r)) {
            if (!filter.allows_event((*e)->event().channel)) continue;
            text = (*e)->text();
        } else if (auto* lag = std::get_if<quarn_core::events::Lagged>(&r)) {
            quarn_json::Object payload;
            payload.emplace("missed", lag->missed);
            text = quarn_contract::envelope::event_text(
                {"core:lagged", quarn_json::Value(std::move(payload))});
        } else if (std::holds_alternative<quarn_core::events::Closed>(r)) {
            co_await close(1001, "shutdown");
            break;
        } else {
            continue; // interrupted: the flags say why
        }
        auto [ec, n] = co_await ws->async_write(asio::buffer(text), tuple);
        if (ec) break;
    }
    stop_notices();
    cancel_stop->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> events_route(Tls stream, Request req, service::types::DeviceCtx device,
                                   LanState state, std::shared_ptr<CloseSlot> slot) {
    auto events = state.forward->subscribe();
    auto notices = state.service->notices();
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
    stream.next_layer().expires_never();
    auto ws = std::make_shared<Ws>(std::move(stream));
    slot->fn = [weak = std::weak_ptr<Ws>(ws)] {
        if (auto w = weak.lock()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*w).socket().close(ignored);
        }
    };
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
        if (offered) res.set(http::field::sec_websocket_protocol, "quarn.v1");
    }));
    auto [ec] = co_await ws->async_accept(req, tuple);
    if (ec) co_return;
    co_await pump(std::move(ws), std::move(device), std::move(events), std::move(notices),
                  std::move(state));
}

// ---- One connection -------------------------------------------------------------------------

asio::awaitable<void> write_media(Tls& stream, MediaReply& m, bool keep_alive,
                                  boost::system::error_code& failed) {
    m.head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> head(m.head);
    stream.next_layer().expires_after(kBodyTime);
    auto [ec, n] = co_await http::async_write_header(stream, head, tuple);
    if (ec) {
        failed = ec;
        co_return;
    }
    std::uint64_t offset = m.first, left = m.count;
    while (left > 0) {
        auto fd = m.fd;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
        auto read = [fd, want, offset] {
            std::string buf(want, '\0');
            ssize_t got;
            do {
                got = ::pread(*fd, buf.data(), want, static_cast<off_t>(offset));
            } while (got < 0 && errno == EINTR);
            buf.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            return buf;
        };
        auto chunk = co_await quarn_async::run_blocking(std::move(read));
        if (chunk.empty()) {
            failed = asio::error::eof; // the file shrank: the reply ends short
            co_return;
        }
        stream.next_layer().expires_after(kBodyTime);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk), tuple);
        if (wec) {
            failed = wec;
            co_return;
        }
        offset += chunk.size();
        left -= chunk.size();
    }
}

asio::awaitable<void> serve(Tls& stream, asio::ip::address peer, LanState state,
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
    slot->fn = [&stream] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    };
    using State = Connections::State;
    stream.next_layer().expires_after(kHandshakeTime);
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple); ec) co_return;
    http1::Reader reader(http1::Side::Request, http1::Limits{.head = 16 * 1024,
                                                             .fields = 100,
                                                             .chunk_line = 1024,
                                                             .trailer = 4 * 1024,
                                                             .body = state.body_limit});
    // Bytes received that the reader has not taken yet: the rest of a head's read, a pipelined
    // next request.
    std::string received;
    std::array<char, 16 * 1024> chunk;
    // Feeds the reader until it reaches `phase`, reading more within the stream's expiry; false
    // when the stream ended, timed out, or the bytes broke a rule (then `reader.error()`).
    auto read_to = [&](http1::Phase phase) -> asio::awaitable<bool> {
        for (;;) {
            while (reader.phase() < phase && !received.empty()) {
                const auto taken = reader.feed(received);
                if (reader.error()) co_return false;
                received.erase(0, taken);
                if (taken == 0) break;
            }
            if (reader.phase() >= phase) co_return true;
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
            if (ec) co_return false;
            received.append(chunk.data(), n);
        }
    };
    for (;;) {
        if (state.stop->get()) break;
        conns->set(id, State::Idle);
        // A stop between the check above and being marked idle has not closed this one.
        if (state.stop->get()) break;
        reader.reset();
        reader.limit_body(state.body_limit);
        stream.next_layer().expires_after(kHeaderTime);
        if (received.empty()) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
            if (ec) break;
            received.append(chunk.data(), n);
        }
        conns->set(id, State::Reading);
        if (!co_await read_to(http1::Phase::Body)) break;
        Request req = head_request(reader.head());
        std::string_view target(req.target().data(), req.target().size());
        const auto path = target.substr(0, target.find('?'));
        const bool pair_group = path == "/v1/pair/claim" || path == "/v1/pair/refresh" ||
                                path == "/v1/pair/forget" || path.starts_with("/v1/pair/claim/");
        reader.limit_body(pair_group ? kPairBodyLimit : state.body_limit);
        BodyFault fault = BodyFault::None;
        bool close_after = false;
        Reply reply;
        auto guarded = guard_head(state, req);
        if (!guarded) {
            // Refused on its head: the body is not waited for. One that came with the head is
            // taken, so the connection can go on; otherwise it ends after the reply.
            bool whole = !reader.declared_too_large();
            while (whole && reader.phase() < http1::Phase::Done && !received.empty()) {
                const auto taken = reader.feed(received);
                whole = !reader.error() && taken > 0;
                received.erase(0, taken);
            }
            close_after = !whole || reader.phase() != http1::Phase::Done;
            reply = std::move(guarded.error());
        } else {
            // The length is known from the head: a body past the limit is not read at all.
            if (reader.declared_too_large()) {
                fault = BodyFault::TooLarge;
                close_after = true;
            } else if (reader.phase() != http1::Phase::Done) {
                stream.next_layer().expires_after(kBodyTime);
                if (!co_await read_to(http1::Phase::Done)) {
                    const auto e = reader.error();
                    if (!e) break; // the stream ended or timed out
                    fault = *e == http1::Error::BodyTooLarge ? BodyFault::TooLarge
                                                             : BodyFault::Unreadable;
                    close_after = true;
                }
            }
            if (fault == BodyFault::None) req.body() = reader.take_body();
            stream.next_layer().expires_never();
            conns->set(id, State::Serving);
            reply = co_await handle(state, req, fault, peer, std::move(*guarded));
        }
        stream.next_layer().expires_never();
        const bool keep = req.keep_alive() && !close_after && !state.stop->get();
        if (auto* up = std::get_if<Upgrade>(&reply)) {
            co_await events_route(std::move(stream), std::move(req), std::move(up->device),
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
        res.keep_alive(keep);
        res.prepare_payload();
        stream.next_layer().expires_after(kBodyTime);
        auto [wec, wn] = co_await http::async_write(stream, res, tuple);
        if (wec || !keep) break;
    }
    stream.next_layer().expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(tuple);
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
        conns->close_idle();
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

std::expected<std::shared_ptr<ssl::context>, PairError> make_acceptor(const tls::TlsIdentity& id) {
    auto tls_error = [](const boost::system::system_error& e) {
        return std::unexpected(tls::tls(e.code().message()));
    };
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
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
        return ctx;
    } catch (const boost::system::system_error& e) {
        return tls_error(e);
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<ssl::context> ctx, LanState state,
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
        if (conns->size() >= kMaxConnections && !conns->shed_one()) {
            socket.close(pec);
            continue;
        }
        auto stream = std::make_shared<Tls>(beast::tcp_stream(std::move(socket)), *ctx);
        auto sock_exec = stream->get_executor();
        auto slot = std::make_shared<CloseSlot>();
        // Closing runs on the connection's own strand, where its operations run.
        const auto id = conns->add([slot, sock_exec] {
            asio::post(sock_exec, [slot] {
                if (slot->fn) slot->fn();
            });
        });
        asio::co_spawn(
            sock_exec,
            [stream, peer = remote.address(), state, conns, id, slot,
             drain]() mutable -> asio::awaitable<void> {
                co_await serve(*stream, peer, state, conns, id, slot, drain);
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
    LanState state{std::move(service), std::move(forward), std::make_shared<Digests>(), inner->stop,
                   options.body_limit};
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
