#include "quarn_core/wiring/resources.hpp"

#include "quarn_core/host/engine_host.hpp"

namespace quarn_core::wiring::resources {

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.core_host) return {};
    return quarn_core::host::doctor::register_engine_doctor(registry, deps.queue_host,
                                                            deps.core_host);
}

} // namespace quarn_core::wiring::resources
