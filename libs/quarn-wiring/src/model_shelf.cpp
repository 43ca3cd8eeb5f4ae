#include "quarn_core/wiring/model_shelf.hpp"

#include "quarn_core/host/sidecars.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_plugins/shelf.hpp"
#include "quarn_plugins/shelf_remove.hpp"

namespace quarn_core::wiring::model_shelf {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

struct Shelf {
    std::shared_ptr<host::QueueHost> queue;
    std::shared_ptr<host::EngineSidecars> sidecars;
};

HandlerResult shelf(const Shelf& s) {
    auto lifecycle = s.sidecars->plugin_lifecycle(s.queue);
    if (!lifecycle) return std::unexpected(HandlerError(std::move(lifecycle.error())));
    auto rows = quarn_plugins::shelf::ipc_model_shelf(lifecycle->store());
    if (!rows) return std::unexpected(HandlerError(std::move(rows.error())));
    return quarn_json::to_value(*rows);
}

boost::asio::awaitable<HandlerResult> remove(Shelf s, Args args) {
    auto lifecycle = s.sidecars->plugin_lifecycle(s.queue);
    if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
    // The lifecycle's own store, so the removal and both measurements see one folder.
    const auto& store = lifecycle->store();
    auto removing = quarn_plugins::shelf_remove::ipc_model_remove(*lifecycle, store, args.at(0));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(HandlerError(std::move(removed.error())));
    co_return quarn_json::to_value(*removed);
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, std::shared_ptr<host::QueueHost> queue,
                  std::shared_ptr<host::EngineSidecars> sidecars) {
    const Shelf s{std::move(queue), std::move(sidecars)};
    if (auto r = registry.register_handler(
            "models:shelf",
            [s](CallContext, Args) { return quarn_core::registry::ready(shelf(s)); });
        !r)
        return r;
    return registry.register_handler("models:remove",
                                     [s](CallContext, Args args) { return remove(s, args); });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.queue_host) return {};
    auto sidecars = deps.queue_host->engine_sidecars();
    if (!sidecars) return {};
    return register_channels(registry, deps.queue_host, std::move(sidecars));
}

} // namespace quarn_core::wiring::model_shelf
