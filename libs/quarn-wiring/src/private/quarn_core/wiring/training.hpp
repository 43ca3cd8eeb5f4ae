#pragma once
// The training step of the registration: "styles:remove", then the styles channels.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::training {

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::training
