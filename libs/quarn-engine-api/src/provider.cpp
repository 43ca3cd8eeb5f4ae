#include "quarn_engine_api/provider.hpp"

#include "quarn_engine_api/js_json.hpp"
#include "quarn_engine_api/target.hpp"

namespace quarn_engine_api::provider {

// The typed operation's awaitable is made first and awaited by name: g++ 12 mishandles
// non-trivial temporaries inside a co_await operand.

Async<quarn_json::Value> EngineProvider::resolve_queued_json(quarn_json::Value request) const {
    auto decoded = js_json::decode_request(std::move(request));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto resolving = resolve_queued_request(std::move(*decoded));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    co_return js_json::encode_request(*resolved);
}

Async<std::pair<quarn_json::Value, quarn_json::Value>>
EngineProvider::resolve_comparison_pair_json(quarn_json::Value request,
                                             ComparisonVariant variant) const {
    auto decoded = js_json::decode_request(std::move(request));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto resolving = resolve_comparison_pair(std::move(*decoded), std::move(variant));
    auto pair = co_await std::move(resolving);
    if (!pair) co_return std::unexpected(std::move(pair.error()));
    auto control = js_json::encode_request(pair->control);
    if (!control) co_return std::unexpected(std::move(control.error()));
    auto candidate = js_json::encode_request(pair->candidate);
    if (!candidate) co_return std::unexpected(std::move(candidate.error()));
    co_return std::pair{std::move(*control), std::move(*candidate)};
}

} // namespace quarn_engine_api::provider

namespace quarn_engine_api::target {

ProviderResult<StartResult>
EngineTargetProvider::start_generate_json(quarn_json::Value request,
                                          std::optional<std::string> blueprint,
                                          std::optional<QueueTarget> target) const {
    auto decoded = js_json::decode_request(std::move(request));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return start_generate_for(std::move(*decoded), std::move(blueprint), std::move(target));
}

} // namespace quarn_engine_api::target
