#pragma once
// "styles:index" (the community trainings index with this installation's marks) and
// "styles:download" (one training's adapter into the library, progress on
// "styles:download-progress"), sharing one styles service. Registered by the training step.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::styles {

// Without an outbound HTTP client neither channel is registered: an error-level log event says
// so and registration goes on.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::styles
