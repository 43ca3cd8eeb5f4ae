#include "quarn_core/server/vexlo_http.hpp"

#include "internal.hpp"

#include "quarn_core/auth.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/ids.hpp"

#include <algorithm>

namespace quarn_core::server::vexlo_http {

std::expected<void, std::string> Gate::check(std::optional<std::string_view> host) const {
    if (!host) return std::unexpected(std::string("host header is missing"));
    if (!origin::host_allowed(*host, port))
        return std::unexpected(std::string("host is not allowed"));
    return {};
}

unsigned refusal_status(std::string_view code) {
    if (code == "not_found") return 404;
    if (code == "bad_request" || code == "api_version_unsupported") return 400;
    if (code == "unauthorized") return 401;
    if (code == "pair_expired") return 410;
    if (code == "resource_locked") return 423;
    if (code == "pair_rate_limited") return 429;
    if (code == "idempotency_conflict") return 409;
    return 403;
}

Response refuse(std::string_view code, std::string_view message) {
    Response r = coded(refusal_status(code), message, code);
    if (code == "unauthorized") r.set("www-authenticate", "Bearer");
    return r;
}

namespace {

// The UUID shape with "4" as its version digit; the variant digit is not checked.
bool lowercase_uuid_v4(std::string_view s) {
    return quarn_storage::ids::is_uuid_shape(s) && s[14] == '4';
}

Response accepted(const quarn_json::Value& data) {
    quarn_json::Object o;
    o.emplace("ok", true);
    o.emplace("data", data);
    Response r = envelope_json(202, quarn_json::Value(std::move(o)));
    return r;
}

} // namespace

std::expected<vexlo::CheckedVerb, VerbRefusal> verb_common(std::string_view body) {
    auto bad = [](std::string message) {
        return std::unexpected(VerbRefusal{"bad_request", std::move(message)});
    };
    auto v = quarn_json::parse(body, quarn_json::ParseOptions{quarn_json::DuplicateKeys::LastWins});
    if (!v || !v->is_object()) return bad("verb body must be a JSON object");
    auto& o = v->get_object();
    vexlo::CheckedVerb out;
    const auto* version = o.if_contains("v");
    if (version && version->is_uint64() && version->get_uint64() > 0)
        out.v = version->get_uint64();
    else if (version && version->is_int64() && version->get_int64() > 0)
        out.v = static_cast<std::uint64_t>(version->get_int64());
    else
        return bad("v must be a positive integer");
    const auto* handoff = o.if_contains("handoffId");
    if (!handoff || !handoff->is_string() ||
        !lowercase_uuid_v4(std::string_view(handoff->get_string())))
        return bad("handoffId must be a lower-case UUIDv4");
    out.handoff_id = std::string(handoff->get_string());
    const auto* sent = o.if_contains("sentAt");
    if (!sent || !sent->is_string()) return bad("sentAt must be a string");
    out.sent_at = std::string(sent->get_string());
    out.body = std::move(o);
    return out;
}

bool claims(std::string_view path) {
    return path.starts_with("/v1/vexlo/") && path.size() > std::string_view("/v1/vexlo/").size();
}

std::optional<Response> admit(const CoreState& state, const Request& request) {
    if (request.headers.contains("origin") || request.headers.contains("sec-fetch-site"))
        return refuse("origin_denied", "origin is not allowed");
    const auto host = request_host(request);
    const Gate gate{state.origins, state.port};
    std::optional<std::string_view> host_view;
    if (host) host_view = *host;
    if (auto checked = gate.check(host_view); !checked)
        return refuse("origin_denied", checked.error());
    return std::nullopt;
}

namespace {

constexpr std::string_view kVerbPrefix = "/v1/vexlo/verb/";

// A POST on the verb route ("/v1/vexlo/verb/<name>").
bool verb_call(const Request& request) {
    if (request.method != "POST" || !request.path.starts_with(kVerbPrefix)) return false;
    const std::string_view rest = std::string_view(request.path).substr(kVerbPrefix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

// The verb route's first step: the live pairing of the caller's bearer, or its refusal.
std::expected<vexlo::Lookup, Response> pairing(const vexlo::SiblingRoutes& routes,
                                               const Request& request) {
    std::optional<std::string> bearer;
    if (auto authorization = header_view(request.headers, "authorization")) {
        if (auto presented = auth::bearer_from_header(*authorization))
            bearer = std::string(*presented);
    }
    vexlo::Lookup found = bearer ? routes.lookup(*bearer) : vexlo::Lookup{};
    if (found.match == vexlo::TokenMatch::None || !found.row)
        return std::unexpected(refuse("unauthorized", "unauthorized"));
    if (found.match == vexlo::TokenMatch::Revoked)
        return std::unexpected(refuse("device_revoked", "this pairing was revoked"));
    return found;
}

boost::asio::awaitable<Response> verb(CoreState state, std::string name, Request request) {
    auto& routes = *state.vexlo;
    // 1. The caller's pairing.
    auto found = pairing(routes, request);
    if (!found) co_return std::move(found.error());
    const vexlo::PairRow& row = *found->row;
    // 2. Scope.
    if (std::find(row.scopes.begin(), row.scopes.end(), name) == row.scopes.end()) {
        if (name == "analysis.result" || name == "track.open")
            co_return refuse("scope_denied", name + " is not in this pairing's scopes");
        co_return refuse("not_found", "unknown verb " + name);
    }
    // 3. Body.
    if (request.body_status != BodyStatus::Complete)
        co_return refuse("bad_request", "request body is too large or unreadable");
    // 4. Common fields.
    auto checked = verb_common(request.body);
    if (!checked) co_return refuse(checked.error().code, checked.error().message);
    // 5. Version.
    const auto versions = routes.verbs().versions(name);
    if (std::find(versions.begin(), versions.end(), checked->v) == versions.end())
        co_return refuse("api_version_unsupported",
                         name + " v" + std::to_string(checked->v) + " is not supported");
    // 6. Idempotency.
    const std::string ns = "sib:" + row.caller_id;
    const std::string digest = quarn_contract::digest::sha256_hex(request.body);
    auto seen = co_await routes.memo_claim(ns, name, checked->handoff_id, digest);
    if (std::holds_alternative<vexlo::MemoConflict>(seen))
        co_return refuse("idempotency_conflict", "handoffId was used with a different body");
    if (auto* replay = std::get_if<vexlo::MemoReplay>(&seen)) {
        Response r = accepted(replay->data);
        r.set("idempotency-replayed", "true");
        co_return r;
    }
    // 7. The verb handler, with the Core's call context.
    registry::CallContext context;
    context.channel = name;
    context.sibling = row.caller_id;
    context.caller = registry::CallerKind::Sibling;
    const std::string handoff_id = checked->handoff_id;
    auto outcome = co_await routes.verbs().handle(std::move(context), std::move(*checked));
    // 8. Outcome.
    // Only accepted answers are remembered: any other lets the hand-off be sent again.
    if (std::holds_alternative<vexlo::NoHandler>(outcome)) {
        routes.memo_release(ns, name, handoff_id);
        co_return refuse("not_found", "no handler for " + name);
    }
    if (auto* refused = std::get_if<vexlo::Refused>(&outcome)) {
        routes.memo_release(ns, name, handoff_id);
        co_return refuse(refused->code, refused->message);
    }
    quarn_json::Object data;
    data.emplace("handoffId", handoff_id);
    data.emplace("state", std::get<vexlo::Accepted>(outcome).status);
    quarn_json::Value value(std::move(data));
    routes.memo_remember(ns, name, handoff_id, digest, value);
    co_return accepted(value);
}

} // namespace

std::size_t body_limit(const CoreState& state, const Request& request) {
    return verb_call(request) ? state.max_body_bytes
                              : std::min(kSmallBodyLimit, state.max_body_bytes);
}

std::optional<Response> refuse_from_head(const CoreState& state, const Request& request) {
    if (verb_call(request)) {
        auto found = pairing(*state.vexlo, request);
        if (!found) return std::move(found.error());
        return std::nullopt;
    }
    return state.vexlo->refuse_from_head(request);
}

boost::asio::awaitable<Response> serve(CoreState state, Request request) {
    if (request.path.starts_with(kVerbPrefix)) {
        std::string_view rest = std::string_view(request.path).substr(kVerbPrefix.size());
        if (!rest.empty() && rest.find('/') == std::string_view::npos) {
            if (request.method != "POST") {
                Response r;
                r.status = 405;
                r.set("allow", "POST");
                r.set("cache-control", "no-store");
                co_return r;
            }
            auto name = percent_decode(rest);
            if (!name) co_return refuse("bad_request", "verb is not valid text");
            co_return co_await verb(std::move(state), std::move(*name), std::move(request));
        }
    }
    auto routes = state.vexlo;
    Response r = co_await routes->other(std::move(request));
    r.set("cache-control", "no-store");
    co_return r;
}

} // namespace quarn_core::server::vexlo_http
