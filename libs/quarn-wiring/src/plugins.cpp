#include "quarn_core/wiring/plugins.hpp"

#include "quarn_core/host/sidecars.hpp"

#include <map>
#include <string>

namespace quarn_core::wiring::plugins {

namespace {

// A pack that never started: the health members of a stopped sidecar of its version, then why.
quarn_json::Value skipped_record(const quarn_core::host::BootSkip& skip) {
    quarn_sidecar::supervisor::SidecarHealth stopped;
    stopped.version = skip.version;
    auto record = stopped.to_json();
    record.as_object()["kind"] = quarn_json::String(skip.kind);
    record.as_object()["skipped"] = quarn_json::String(skip.reason);
    return record;
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_health(quarn_core::registry::Registry& registry,
                std::shared_ptr<host::EngineSidecars> sidecars) {
    return registry.register_handler(
        "plugins:health", [sidecars = std::move(sidecars)](quarn_core::registry::CallContext,
                                                           quarn_core::registry::Args) {
            // Both maps are sorted by id; merged in one, the keys come in ascending byte order.
            std::map<std::string, quarn_json::Value> merged;
            for (const auto& [id, record] : sidecars->health_all())
                merged.emplace(id, record.to_json());
            for (const auto& [id, skip] : sidecars->skipped_at_boot())
                merged.emplace(id, skipped_record(skip));
            quarn_json::Object health;
            for (auto& [id, record] : merged)
                health.emplace(id, std::move(record));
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
