#include "quarn_core/wiring/engine.hpp"

#include "quarn_core/host/sidecars.hpp"

#include "quarn_engine/registry.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::engine {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

} // namespace

std::optional<Engines> Engines::of(const deps::SliceDeps& deps) {
    if (!deps.queue_host) return std::nullopt;
    Engines e{deps.queue_host, deps.queue_host->engine_registry(), deps.queue_host->engine_host(),
              deps.queue_host->engine_sidecars()};
    if (!e.registry || !e.engine_host || !e.sidecars) return std::nullopt;
    return e;
}

boost::asio::awaitable<HandlerResult>
engine_info(std::shared_ptr<quarn_engine::registry::EngineRegistry> registry) {
    auto asking = registry->engine_info();
    auto info = co_await std::move(asking);
    if (!info) co_return std::unexpected(HandlerError(std::move(info.error().message)));
    co_return quarn_json::to_value(*info);
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const Engines& engines) {
    auto engine_registry = engines.registry;
    if (auto r = registry.register_handler(
            "engine:info",
            [engine_registry](CallContext, Args) { return engine_info(engine_registry); });
        !r)
        return r;
    return registry.register_handler("engine:list", [engine_registry](CallContext, Args) {
        return quarn_core::registry::ready(
            quarn_json::to_value(engine_registry->list_engine_summaries()));
    });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto engines = Engines::of(deps);
    if (!engines) return {};
    return register_channels(registry, *engines);
}

} // namespace quarn_core::wiring::engine
