#include "quarn_core/wiring/plugins.hpp"

#include "quarn_core/host/sidecars.hpp"

namespace quarn_core::wiring::plugins {

std::expected<void, quarn_core::registry::RegistryError>
register_health(quarn_core::registry::Registry& registry,
                std::shared_ptr<host::EngineSidecars> sidecars) {
    return registry.register_handler(
        "plugins:health", [sidecars = std::move(sidecars)](quarn_core::registry::CallContext,
                                                           quarn_core::registry::Args) {
            // The supervisor's map is sorted by id, so the keys come in ascending byte order.
            quarn_json::Object health;
            for (const auto& [id, record] : sidecars->health_all())
                health.emplace(id, record.to_json());
            return quarn_core::registry::ready(quarn_json::Value(std::move(health)));
        });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.queue_host) return {};
    auto sidecars = deps.queue_host->engine_sidecars();
    if (!sidecars) return {};
    return register_health(registry, std::move(sidecars));
}

} // namespace quarn_core::wiring::plugins
