#pragma once
// The model shelf channels: "models:shelf" (installed packs that hold models, with their size on
// disk, licences and last use) and "models:remove" (removes one and answers the bytes freed).
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <memory>

namespace quarn_core::wiring::host {
class EngineSidecars;
}

namespace quarn_core::wiring::model_shelf {

// Each call asks the sidecars for the plug-in lifecycle over the queue host.
std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, std::shared_ptr<host::QueueHost> queue,
                  std::shared_ptr<host::EngineSidecars> sidecars);

// Registers nothing without the queue host's engines.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::model_shelf
