#pragma once
// The shell updater relayed to the renderer: "update:get-status", "update:check-now",
// "update:get-settings", "update:set-settings" and the pushed "update:status". The channels use
// the agent found in the identity's updates slot at registration; without one they answer the
// refusals below (a later fill is not seen).
#include "quarn_core/events.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/identity.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::updater {

inline constexpr std::string_view kNoSelfUpdate =
    "This Linux build does not update itself yet. Download the new AppImage or .deb from the "
    "Quarn website.";
inline constexpr std::string_view kAutomaticInvalid = "automatic must be a boolean";

// {"automatic", "available", "reason" (left out when absent)}.
quarn_json::Value settings_value(const quarn_contract::contract::UpdateSettings& settings);

// Reads the slot once, subscribes the status relay when it holds an agent, then registers the
// four channels in order; stops at the first refusal.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const identity::ShellIdentity& identity,
              quarn_core::events::EventBus events);

} // namespace quarn_core::wiring::updater
