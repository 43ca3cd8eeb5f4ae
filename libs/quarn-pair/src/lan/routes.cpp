// The LAN listener's routes: the replies in the reply envelope, the guard on a request's head,
// the pairing, refresh, forget and channel routes, track media with byte ranges, and the router.
#include "routes.hpp"

#include "quarn_pair/net.hpp"
#include "quarn_pair/scope.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_http1/range.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_pair::lan::routes {

namespace asio = boost::asio;
using error::PairError;

std::string_view Request::path() const {
    const std::string_view target = head.target;
    return target.substr(0, target.find('?'));
}

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
    if (const auto* v = head.first(lower_name)) return std::string_view(*v);
    return std::nullopt;
}

namespace {

// ---- Replies --------------------------------------------------------------------------------

Response envelope(unsigned status,
                  const quarn_contract::envelope::IpcResult<quarn_json::Value>& result) {
    return Response{status,
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    quarn_contract::envelope::reply_text(result)};
}

Response failure(unsigned status, std::string text) {
    return envelope(status, quarn_contract::envelope::ipc_err(std::move(text)));
}

Response unauthorized() {
    Response r = failure(401, "unauthorized");
    r.fields.emplace_back("WWW-Authenticate", "Bearer");
    return r;
}

Response wire(error::WireCode code) {
    Response r = failure(reply::wire_status(code), std::string(error::wire_text(code)));
    if (code == error::WireCode::TokenExpired) r.fields.emplace_back("WWW-Authenticate", "Bearer");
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
    return Response{status,
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    std::move(body)};
}

Response plain(unsigned status, std::string body) {
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::optional<Response> body_fault(BodyFault fault) {
    if (fault == BodyFault::TooLarge) return failure(413, "request body is too large");
    if (fault == BodyFault::Unreadable) return failure(400, "request body could not be read");
    return std::nullopt;
}

template <class T> std::expected<T, Response> json_body(const Request& req, BodyFault fault) {
    if (auto r = body_fault(fault)) return std::unexpected(std::move(*r));
    if (!reply::is_json(req.header("content-type")))
        return std::unexpected(failure(415, "content-type must be application/json"));
    auto record = quarn_json::from_text<T>(req.body);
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
    const auto nonce = req.header("x-quarn-nonce");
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
    co_return Response{204, {}, {}};
}

asio::awaitable<Response> invoke_route(const LanState& s, const service::types::DeviceCtx& device,
                                       const std::string& channel, const Request& req,
                                       BodyFault fault) {
    if (!quarn_core::registry::valid_channel_name(channel))
        co_return failure(400, "channel name is invalid");
    if (!scope::in_phone_scope(device.scopes) || !scope::ScopeFilter::classify_invoke(channel))
        co_return wire(error::WireCode::ScopeDenied);
    if (auto r = body_fault(fault)) co_return std::move(*r);
    auto args = invoke::parse_args(req.header("content-type"), req.body);
    if (!args) co_return failure(args.error().status, args.error().text);
    auto key = invoke::idempotency_key(req.header("idempotency-key"));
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
    const media::Opened& o = **opened;
    std::optional<std::string_view> range = req.header("range");
    if (range) {
        for (unsigned char c : *range)
            if (c != '\t' && (c < 0x20 || c > 0x7E)) range.reset();
    }
    using quarn_http1::range::ByteRange;
    // A range this reading cannot make out is ignored: the whole file, 200.
    const ByteRange asked = quarn_http1::range::parse_ignoring_malformed(range, o.len);
    if (asked.kind == ByteRange::Kind::Unsatisfiable) {
        Response r = failure(416, "range not satisfiable");
        r.fields.emplace_back("Content-Range", "bytes */" + std::to_string(o.len));
        co_return r;
    }
    const bool partial = asked.kind == ByteRange::Kind::Range;
    MediaReply m;
    m.fd = o.fd;
    m.status = partial ? 206 : 200;
    m.first = partial ? asked.start : 0;
    m.count = partial ? asked.end - asked.start + 1 : o.len;
    m.fields = {{"Content-Type", "application/octet-stream"},
                {"Accept-Ranges", "bytes"},
                {"Cache-Control", "no-store"},
                {"repr-digest", "sha-256=:" + deps::b64_encode(o.digest) + ":"}};
    if (partial)
        m.fields.emplace_back("Content-Range", "bytes " + std::to_string(asked.start) + "-" +
                                                   std::to_string(asked.end) + "/" +
                                                   std::to_string(o.len));
    co_return m;
}

} // namespace

std::expected<std::optional<service::types::DeviceCtx>, Response> guard_head(const LanState& s,
                                                                             const Request& req) {
    if (req.head.count("origin") > 0 || req.head.count("sec-fetch-site") > 0)
        return std::unexpected(failure(403, "browser requests are not allowed"));
    if (guard::open_path(req.path())) return std::nullopt;
    auto token = guard::bearer(req.header("authorization"));
    if (!token) return std::unexpected(unauthorized());
    auto authed = s.service->authenticate(*token);
    if (!authed) return std::unexpected(service_error(authed.error()));
    return std::optional<service::types::DeviceCtx>(std::move(*authed));
}

asio::awaitable<Reply> handle(const LanState& s, const Request& req, BodyFault fault,
                              const asio::ip::address& peer,
                              std::optional<service::types::DeviceCtx> device) {
    const std::string_view path = req.path();
    const std::string_view method = req.head.method;
    auto segment = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (!path.starts_with(prefix)) return std::nullopt;
        auto rest = path.substr(prefix.size());
        if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
        return rest;
    };
    auto wrong_method = [] { return plain(405, "Method Not Allowed"); };
    auto decoded = [](std::string_view raw) { return pct_decode(raw); };
    auto bad_segment = [] { return plain(400, "Invalid URL"); };

    if (path == "/v1/pair/claim") {
        if (method != "POST") co_return wrong_method();
        co_return co_await claim_route(s, req, fault, peer);
    }
    if (auto id = segment("/v1/pair/claim/")) {
        if (method != "GET") co_return wrong_method();
        auto d = decoded(*id);
        if (!d) co_return bad_segment();
        co_return poll_route(s, req, *d);
    }
    if (path == "/v1/pair/refresh") {
        if (method != "POST") co_return wrong_method();
        co_return co_await refresh_route(s, req, fault, peer);
    }
    if (path == "/v1/pair/forget") {
        if (method != "POST") co_return wrong_method();
        co_return co_await forget_route(s, *device);
    }
    if (auto ch = segment("/v1/ipc/")) {
        if (method != "POST") co_return wrong_method();
        auto d = decoded(*ch);
        if (!d) co_return bad_segment();
        co_return co_await invoke_route(s, *device, *d, req, fault);
    }
    if (path == "/v1/events") {
        if (method != "GET") co_return wrong_method();
        if (!events::asks_upgrade(req.head))
            co_return plain(400, "Connection header did not include 'upgrade'");
        co_return Upgrade{*device};
    }
    if (auto id = segment("/v1/media/track/")) {
        if (method != "GET") co_return wrong_method();
        auto d = decoded(*id);
        if (!d) co_return bad_segment();
        co_return co_await media_route(s, *device, *d, req);
    }
    co_return failure(404, "not found");
}

} // namespace quarn_pair::lan::routes
