#pragma once
// "plugins:health": the health of every supervised plug-in sidecar, keyed by plug-in id.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <memory>

namespace quarn_core::wiring::host {
class EngineSidecars;
}

namespace quarn_core::wiring::plugins {

// Each call copies the supervisor's health table once.
std::expected<void, quarn_core::registry::RegistryError>
register_health(quarn_core::registry::Registry& registry,
                std::shared_ptr<host::EngineSidecars> sidecars);

// Registers nothing without the queue host's engine sidecars.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::plugins
