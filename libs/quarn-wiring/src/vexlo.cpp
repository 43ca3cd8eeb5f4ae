#include "quarn_core/wiring/vexlo.hpp"

#include "agent_refusal.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/vexlo_setup.hpp"
#include "quarn_core/wiring/track_external.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/names.hpp"
#include "vexlo_protocol/scan.hpp"

#include <algorithm>

namespace quarn_core::wiring::vexlo {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using Setup = std::shared_ptr<quarn_core::host::vexlo::VexloSetup>;
using Host = std::shared_ptr<quarn_core::host::CoreHost>;
using quarn_contract::names::without_hidden;
using track_external::coded;
using track_external::field;
namespace scan = vexlo_protocol::siblings::scan;

HandlerError failure(std::string text) {
    return HandlerError(std::move(text));
}

// The host's setup is the program's one sibling setup type; a host built without the protocol
// (or with a test's stand-in) has none for these channels.
Setup setup_of(const Host& host) {
    return std::dynamic_pointer_cast<quarn_core::host::vexlo::VexloSetup>(host->vexlo().setup);
}

std::expected<Setup, HandlerError> enabled(const Host& host) {
    if (auto setup = setup_of(host)) return setup;
    return std::unexpected(
        failure(coded("disabled", "vexlo siblings are not enabled in this host")));
}

std::expected<std::shared_ptr<quarn_core::vexlo::VexloRoutes>, HandlerError>
routes(const Host& host) {
    auto setup = enabled(host);
    if (!setup) return std::unexpected(std::move(setup.error()));
    if (auto running = (*setup)->vexlo_routes()) return running;
    return std::unexpected(failure(coded("not_started", "vexlo is not started yet")));
}

HandlerResult delivered(const quarn_core::host::vexlo::SendResult& outcome) {
    auto reply = quarn_core::host::vexlo::delivered(outcome);
    if (!reply) return std::unexpected(failure(std::move(reply.error())));
    return std::move(*reply);
}

quarn_json::Value verbs_member(const quarn_json::Value& manifest, std::string_view key) {
    if (const auto* verbs =
            manifest.if_object() ? manifest.get_object().if_contains("verbs") : nullptr)
        if (const auto* list = verbs->if_object() ? verbs->get_object().if_contains(key) : nullptr)
            return *list;
    return quarn_json::Value(quarn_json::Array{});
}

quarn_json::Value sibling_entry(const scan::Sibling& sibling, bool paired,
                                const std::vector<std::string>& send_verbs) {
    const auto& m = sibling.registered.manifest;
    const auto whole = vexlo_protocol::manifest::to_value(m);
    quarn_json::Array sends;
    for (const auto& verb : send_verbs)
        sends.emplace_back(verb);
    quarn_json::Object o;
    o.emplace("id", m.id);
    o.emplace("name", without_hidden(m.name));
    o.emplace("version", m.version);
    o.emplace("publisher", without_hidden(m.publisher));
    o.emplace("running", std::holds_alternative<scan::Live>(sibling.verdict));
    o.emplace("paired", paired);
    o.emplace("sendVerbs", std::move(sends));
    o.emplace("offers", verbs_member(whole, "offers"));
    o.emplace("accepts", verbs_member(whole, "accepts"));
    return quarn_json::Value(std::move(o));
}

quarn_json::Value pair_entry(const vexlo_protocol::pair::pair_row::PairRow& row) {
    quarn_json::Array scopes;
    for (const auto& scope : row.scopes)
        scopes.emplace_back(scope);
    quarn_json::Object o;
    o.emplace("pairId", row.pair_id);
    o.emplace("callerId", row.caller_id);
    o.emplace("callerName", without_hidden(row.caller_name));
    o.emplace("scopes", std::move(scopes));
    o.emplace("createdAt", row.created_at);
    o.emplace("revoked", row.revoked);
    return quarn_json::Value(std::move(o));
}

boost::asio::awaitable<HandlerResult> siblings(Host host, CallContext ctx, Args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto setup = enabled(host);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    const auto roots = (*setup)->config().roots;
    const auto own = (*setup)->config().manifest;
    std::vector<vexlo_protocol::pair::pair_row::PairRow> rows;
    if (auto running = (*setup)->vexlo_routes()) rows = running->pairs();
    auto rescan = [roots, id = own.id]() { return scan::rescan(roots, id); };
    std::vector<scan::Sibling> found;
    try {
        found = co_await quarn_async::run_blocking(std::move(rescan));
    } catch (const std::exception& e) {
        co_return std::unexpected(failure(coded("io", e.what())));
    }
    quarn_json::Array out;
    for (const auto& sibling : found) {
        const auto& id = sibling.registered.manifest.id;
        const bool paired = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
            return row.caller_id == id && !row.revoked;
        });
        // This application's own send list, in its order, as far as the sibling accepts it.
        std::vector<std::string> sends;
        for (const auto& offer : own.verbs.offers)
            for (const auto& accept : sibling.registered.manifest.verbs.accepts)
                if (accept.verb == offer.verb && accept.v == offer.v) {
                    sends.push_back(offer.verb);
                    break;
                }
        out.push_back(sibling_entry(sibling, paired, sends));
    }
    co_return quarn_json::Value(std::move(out));
}

boost::asio::awaitable<HandlerResult> open_track(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto setup = enabled(host);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    auto sibling = field(args.at(0), "siblingId");
    if (!sibling) co_return std::unexpected(failure(std::move(sibling.error())));
    auto track = field(args.at(0), "trackId");
    if (!track) co_return std::unexpected(failure(std::move(track.error())));
    auto outcome = co_await (*setup)->open_track_in(std::move(*sibling), std::move(*track));
    co_return delivered(outcome);
}

boost::asio::awaitable<HandlerResult> pending(Host host, CallContext ctx, Args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto setup = enabled(host);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    quarn_json::Array out;
    if (auto table = (*setup)->vexlo_pending()) {
        auto bus = host->vexlo().events->get();
        table->sweep(bus.get());
        for (const auto& kept : table->list())
            out.push_back(kept.to_json());
    }
    co_return quarn_json::Value(std::move(out));
}

boost::asio::awaitable<HandlerResult> retry(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto setup = enabled(host);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    auto id = field(args.at(0), "handoffId");
    if (!id) co_return std::unexpected(failure(std::move(id.error())));
    auto outcome = co_await (*setup)->vexlo_retry(std::move(*id));
    co_return delivered(outcome);
}

boost::asio::awaitable<HandlerResult> pairs(Host host, CallContext ctx, Args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto running = routes(host);
    if (!running) co_return std::unexpected(std::move(running.error()));
    quarn_json::Array out;
    for (const auto& row : (*running)->pairs())
        out.push_back(pair_entry(row));
    co_return quarn_json::Value(std::move(out));
}

boost::asio::awaitable<HandlerResult> revoke(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto id = field(args.at(0), "pairId");
    if (!id) co_return std::unexpected(failure(std::move(id.error())));
    auto running = routes(host);
    if (!running) co_return std::unexpected(std::move(running.error()));
    auto revoked = (*running)->revoke(*id);
    if (!revoked) co_return std::unexpected(failure(coded("io", revoked.error())));
    co_return quarn_json::Value(quarn_json::Object{{"revoked", *revoked}});
}

boost::asio::awaitable<HandlerResult> forgive(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto id = field(args.at(0), "callerId");
    if (!id) co_return std::unexpected(failure(std::move(id.error())));
    auto running = routes(host);
    if (!running) co_return std::unexpected(std::move(running.error()));
    (*running)->forgive(*id);
    co_return quarn_json::Value(quarn_json::Object{{"forgiven", true}});
}

// A hand-off in flight stops before its next step and its call answers at once; a kept one
// leaves the pending list.
boost::asio::awaitable<HandlerResult> cancel(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
    auto setup = enabled(host);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    auto id = field(args.at(0), "handoffId");
    if (!id) co_return std::unexpected(failure(std::move(id.error())));
    co_return quarn_json::Value(quarn_json::Object{{"cancelled", (*setup)->cancel(*id)}});
}

using Body = boost::asio::awaitable<HandlerResult> (*)(Host, CallContext, Args);

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.core_host) return {};
    const std::pair<std::string_view, Body> channels[] = {
        {"vexlo:siblings", &siblings}, {"vexlo:open-track", &open_track},
        {"vexlo:pending", &pending},   {"vexlo:retry", &retry},
        {"vexlo:pairs", &pairs},       {"vexlo:revoke", &revoke},
        {"vexlo:forgive", &forgive},   {"vexlo:cancel", &cancel},
    };
    for (const auto& [name, body] : channels) {
        auto r = registry.register_handler(
            name, [host = deps.core_host, body](CallContext ctx, Args args) {
                return body(host, ctx, args);
            });
        if (!r) return r;
    }
    return {};
}

} // namespace quarn_core::wiring::vexlo
