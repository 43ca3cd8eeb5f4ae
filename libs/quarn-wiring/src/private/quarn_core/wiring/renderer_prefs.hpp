#pragma once
// The renderer's mirrored preferences ("quarn.skin", "quarn.skin.overrides",
// "quarn.display.v1") in "renderer-prefs.json" of the data folder: "renderer-prefs:get" answers
// the string values, "renderer-prefs:set" stores or (with null) removes one key. Both share one
// store, whose lock puts the sets one after the other.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::renderer_prefs {

inline constexpr std::string_view kKeyInvalid = "renderer preference key must be a string";
inline constexpr std::string_view kValueInvalid =
    "renderer preference value must be a string or null";

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::renderer_prefs
