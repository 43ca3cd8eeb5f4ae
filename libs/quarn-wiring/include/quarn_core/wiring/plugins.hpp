#pragma once
// "plugins:health": the health of every supervised plug-in sidecar, keyed by plug-in id, and of
// every installed pack the boot skipped at the host check: not running, with the pack's kind
// ("kind") and the check's refusal text ("skipped") after the four health members.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <memory>

namespace quarn_core::wiring::host {
class EngineSidecars;
}

namespace quarn_core::wiring::plugins {

// Each call copies the supervisor's health table once; a supervised sidecar's record wins over a
// skip of the same pack.
std::expected<void, quarn_core::registry::RegistryError>
register_health(quarn_core::registry::Registry& registry,
                std::shared_ptr<host::EngineSidecars> sidecars);

// Registers nothing without the queue host's engine sidecars.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::plugins
