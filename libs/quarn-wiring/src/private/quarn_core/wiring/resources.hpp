#pragma once
// The graphics resource channels: "resource:state" (the coordinator's snapshot) and
// "engine:doctor" (who holds the graphics processor, which engine is active, what stopped it).
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::resources {

inline constexpr std::string_view kResourceStateChannel = "resource:state";

// "resource:state" (arguments ignored) answers the queue host's coordinator state and is
// registered only with a queue host; "engine:doctor" reads the Core host and, when there is one,
// the queue host.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::resources
