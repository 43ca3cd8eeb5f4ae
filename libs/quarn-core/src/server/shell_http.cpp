#include "quarn_core/server/shell_http.hpp"
#include "quarn_contract/random.hpp"

#include "internal.hpp"

#include "quarn_core/auth.hpp"
#include "quarn_core/origin.hpp"
#include "quarn_core/tracing.hpp"
#include "quarn_core/vexlo.hpp"

#include "quarn_json/reader.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace quarn_core::server::shell_http {

namespace {
constexpr std::string_view kTarget = "quarn_core::server::shell_http";
}

std::uint64_t expires_in_sec(Kind kind) {
    switch (kind) {
    case Kind::PickFolder:
    case Kind::PickFile:
    case Kind::SaveFile:
    case Kind::Confirm:
        return 600;
    default:
        return 30;
    }
}

std::string new_session_id() {
    unsigned char bytes[16];
    quarn_contract::random::fill(bytes);
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

// The routes' state: the handed-over routes and the listener's state.
struct Shell {
    std::shared_ptr<ShellRoutes> routes;
    CoreState state;
};

std::shared_ptr<Shell> make_shell(const CoreState& state, std::shared_ptr<ShellRoutes> routes) {
    return std::make_shared<Shell>(Shell{std::move(routes), state});
}

bool claims(std::string_view path) {
    if (path == "/v1/shell/hello" || path == "/v1/shell/gesture") return true;
    constexpr std::string_view kPrefix = "/v1/shell/gesture/";
    return path.starts_with(kPrefix) && path.size() > kPrefix.size() &&
           path.find('/', kPrefix.size()) == std::string_view::npos;
}

namespace {

Response reply(unsigned status, const quarn_json::Value& body) {
    Response r = envelope_json(status, body);
    return r;
}

Response refuse(unsigned status, std::string_view message, std::string_view code) {
    return coded(status, message, code);
}

quarn_json::Value ok(quarn_json::Value data) {
    quarn_json::Object o;
    o.emplace("ok", true);
    o.emplace("data", std::move(data));
    return quarn_json::Value(std::move(o));
}

std::expected<quarn_json::Object, Response> object(std::string_view body) {
    auto v = quarn_json::parse(body, quarn_json::ParseOptions{quarn_json::DuplicateKeys::LastWins});
    if (!v || !v->is_object())
        return std::unexpected(refuse(400, "body must be a JSON object", "bad_request"));
    return std::move(v->get_object());
}

bool printable_field(const quarn_json::Value* v) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_string();
    if (s.empty() || s.size() > 64) return false;
    for (const unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool valid_gesture_channel(const quarn_json::Value* v) {
    if (!v || !v->is_string()) return false;
    return registry::valid_channel_name(std::string_view(v->get_string()));
}

// The current session's handle, or the refusal.
std::expected<std::shared_ptr<GestureSession>, Response> session(const Shell& shell,
                                                                 const Request& request) {
    const auto presented = header(request.headers, "x-quarn-shell-session");
    std::lock_guard lock(*shell.routes->live_mutex);
    const auto& live = *shell.routes->live;
    if (live && presented) {
        const bool same = presented->size() == live->id.size() &&
                          CRYPTO_memcmp(presented->data(), live->id.data(), live->id.size()) == 0;
        if (same) return live->session;
        return std::unexpected(refuse(200, "the shell session was replaced", "native_required"));
    }
    return std::unexpected(refuse(200, "no shell session: send hello first", "native_required"));
}

boost::asio::awaitable<Response> hello(std::shared_ptr<Shell> shell, Request request) {
    auto body = object(request.body);
    if (!body) co_return std::move(body.error());
    for (const char* key : {"shell", "shellVersion", "platform", "webview"}) {
        if (!printable_field(body->if_contains(key)))
            co_return refuse(400,
                             "shell, shellVersion, platform and webview must be 1-64 printable "
                             "characters",
                             "bad_request");
    }
    const auto* gestures = body->if_contains("gestures");
    if (!gestures || !gestures->is_array())
        co_return refuse(400, "gestures must be an array", "bad_request");
    std::vector<Kind> kinds;
    for (const auto& g : gestures->get_array()) {
        if (!g.is_string()) continue;
        if (auto k = kind_from_name(std::string_view(g.get_string()))) kinds.push_back(*k);
    }
    std::string id = new_session_id();
    auto gesture_session = shell->routes->gestures->open_session(std::move(kinds));
    shell->routes->live_shell->set(std::string(body->at("shellVersion").get_string()),
                                   std::string(body->at("webview").get_string()));
    {
        std::lock_guard lock(*shell->routes->live_mutex);
        *shell->routes->live = Live{id, std::move(gesture_session)};
    }
    quarn_json::Object data;
    data.emplace("shellSession", id);
    data.emplace("apiVersion", 1);
    co_return reply(200, ok(quarn_json::Value(std::move(data))));
}

boost::asio::awaitable<Response> begin(std::shared_ptr<Shell> shell, Request request) {
    auto gesture_session = session(*shell, request);
    if (!gesture_session) co_return std::move(gesture_session.error());
    auto body = object(request.body);
    if (!body) co_return std::move(body.error());
    const auto* channel = body->if_contains("channel");
    if (!valid_gesture_channel(channel))
        co_return refuse(400, "channel name is invalid", "bad_request");
    registry::Args args;
    if (const auto* a = body->if_contains("args"); a && !a->is_null()) {
        if (!a->is_array() || a->get_array().size() > kMaxArgs)
            co_return refuse(400, "args must be a JSON array", "bad_request");
        args = registry::Args(a->get_array());
    }
    auto started =
        co_await (*gesture_session)->begin(std::string(channel->get_string()), std::move(args));
    if (auto* envelope = std::get_if<quarn_json::Value>(&started)) co_return reply(200, *envelope);
    auto& ticket = std::get<Ticket>(started);
    quarn_json::Object data;
    data.emplace("gestureId", ticket.id);
    data.emplace("kind", kind_name(ticket.kind));
    data.emplace("spec", std::move(ticket.spec));
    data.emplace("expiresInSec", expires_in_sec(ticket.kind));
    co_return reply(200, ok(quarn_json::Value(std::move(data))));
}

boost::asio::awaitable<Response> complete(std::shared_ptr<Shell> shell, Request request) {
    std::string ticket = request.path.substr(std::string_view("/v1/shell/gesture/").size());
    auto gesture_session = session(*shell, request);
    if (!gesture_session) co_return std::move(gesture_session.error());
    auto body = object(request.body);
    if (!body) co_return std::move(body.error());
    auto answer = co_await (*gesture_session)->complete(std::move(ticket), std::move(*body));
    co_return reply(200, answer);
}

} // namespace

std::optional<Response> admit(const Shell& shell, const Request& request) {
    if (request.headers.contains("origin") || request.headers.contains("sec-fetch-site"))
        return refuse(403, "origin is not allowed", "origin_denied");
    const auto host = request_host(request);
    if (!host) return refuse(403, "host header is missing", "origin_denied");
    if (!origin::host_allowed(*host, shell.state.port))
        return refuse(403, "host is not allowed", "origin_denied");
    const auto authorization = header(request.headers, "authorization");
    if (authorization && shell.state.vexlo) {
        if (auto bearer = auth::bearer_from_header(*authorization)) {
            if (shell.state.vexlo->lookup(*bearer).match == vexlo::TokenMatch::Active)
                return refuse(403, "a sibling token is valid on /v1/vexlo only", "scope_denied");
        }
    }
    const auto secret = header(request.headers, "x-quarn-shell");
    if (!secret || request.headers.contains("authorization") ||
        !auth::token_matches(*secret, *shell.routes->secret)) {
        tracing::warn(kTarget, "refused shell request: no shell secret", {{"path", request.path}});
        return refuse(401, "unauthorized", "unauthorized");
    }
    return std::nullopt;
}

namespace {
boost::asio::awaitable<Response> post_only() {
    Response r;
    r.status = 405;
    r.set("allow", "POST");
    r.set("cache-control", "no-store");
    co_return r;
}
} // namespace

boost::asio::awaitable<Response> serve(std::shared_ptr<Shell> shell, Request request) {
    if (request.method != "POST") return post_only();
    if (request.path == "/v1/shell/hello") return hello(std::move(shell), std::move(request));
    if (request.path == "/v1/shell/gesture") return begin(std::move(shell), std::move(request));
    return complete(std::move(shell), std::move(request));
}

} // namespace quarn_core::server::shell_http
