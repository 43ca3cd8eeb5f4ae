#include "quarn_core/wiring/track_external.hpp"

#include "agent_refusal.hpp"
#include "quarn_core/agent_token.hpp"
#include "quarn_core/host/core_host.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_library/external_analysis_library.hpp"

namespace quarn_core::wiring::track_external {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_library::external_analysis_types::ExternalAnalysisError;
using Host = std::shared_ptr<quarn_core::host::CoreHost>;
namespace library_ops = quarn_library::external_analysis_library;

HandlerError failure(const ExternalAnalysisError& error) {
    return HandlerError(coded(error.code(), error.display()));
}

boost::asio::awaitable<HandlerResult> list(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse_off_list(ctx)) co_return std::unexpected(std::move(*refused));
    auto track = field(args.at(0), "trackId");
    if (!track) co_return std::unexpected(HandlerError(std::move(track.error())));
    auto listing = library_ops::list_external_analyses(*host->library(), std::move(*track));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(failure(listed.error()));
    co_return quarn_json::to_value(*listed);
}

boost::asio::awaitable<HandlerResult> get(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse_off_list(ctx)) co_return std::unexpected(std::move(*refused));
    auto track = field(args.at(0), "trackId");
    if (!track) co_return std::unexpected(HandlerError(std::move(track.error())));
    auto record = field(args.at(0), "recordId");
    if (!record) co_return std::unexpected(HandlerError(std::move(record.error())));
    auto getting =
        library_ops::get_external_analysis(*host->library(), std::move(*track), std::move(*record));
    auto got = co_await std::move(getting);
    if (!got) co_return std::unexpected(failure(got.error()));
    // The document as the sibling sent it; one that is not JSON is shown as null.
    auto data = quarn_json::parse(got->data);
    quarn_json::Object reply;
    reply.emplace("record", quarn_json::to_value(got->record));
    reply.emplace("data", data ? std::move(*data) : quarn_json::Value(nullptr));
    co_return quarn_json::Value(std::move(reply));
}

boost::asio::awaitable<HandlerResult> apply(Host host, CallContext ctx, Args args) {
    if (auto refused = agent::refuse_off_list(ctx)) co_return std::unexpected(std::move(*refused));
    auto track = field(args.at(0), "trackId");
    if (!track) co_return std::unexpected(HandlerError(std::move(track.error())));
    auto record = field(args.at(0), "recordId");
    if (!record) co_return std::unexpected(HandlerError(std::move(record.error())));
    auto applying = library_ops::apply_external_bpm_key(*host->library(), std::move(*track),
                                                        std::move(*record));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(failure(applied.error()));
    co_return quarn_json::to_value(*applied);
}

using Body = boost::asio::awaitable<HandlerResult> (*)(Host, CallContext, Args);

} // namespace

std::expected<std::string, std::string> field(const quarn_json::Value& value,
                                              std::string_view name) {
    if (const auto* object = value.if_object()) {
        const auto* member = object->if_contains(name);
        if (member && member->is_string()) return std::string(member->get_string());
    }
    return std::unexpected("bad_args: " + std::string(name) + " is required");
}

std::string coded(std::string_view code, std::string_view message) {
    std::string out(code);
    out += ": ";
    out += message;
    return out;
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, Host host) {
    const std::pair<std::string_view, Body> channels[] = {
        {"track:external-analyses", &list},
        {"track:external-analysis", &get},
        {"track:apply-bpm-key", &apply},
    };
    for (const auto& [name, body] : channels) {
        auto r = registry.register_handler(
            name, [host, body](CallContext ctx, Args args) { return body(host, ctx, args); });
        if (!r) return r;
    }
    return {};
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.core_host) return {};
    return register_channels(registry, deps.core_host);
}

} // namespace quarn_core::wiring::track_external
