#pragma once
// The agent connections switch's channels over "agent-connections.json" in the data folder.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::agent_connections {

// "agent:connections" and "agent:set-connections" (which only turns the switch off; on is the
// shell's gesture).
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::agent_connections
