#pragma once
// Step 16: the stem channels ("stems:snapshot", "stems:set-settings", "stems:track",
// "stems:split", "stems:cancel", "stems:remove") over the stems service that the engine boot puts
// into the track library's stems slot; until then each answers "stems are not initialized". The
// step's seventh channel, "stems:mix", is registered last by its own module.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::stems {

inline constexpr std::string_view kNotInitialized = "stems are not initialized";

// Registers nothing without the track library. The first refusal of the registry ends the step
// with its error; the channels after it stay unregistered.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::stems
