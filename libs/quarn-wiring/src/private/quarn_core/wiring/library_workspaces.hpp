#pragma once
// The workspace channels: named, saved views of the library (a take filter, a set of folders and
// whether takes in no folder belong to the view) kept in "workspaces.json" in the tracks root.
// Each call runs one workspace operation of the library facade and answers the flat workspace
// record (the listing all of them), or the library's own error text.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::library::workspaces {

// Every refusal of the view argument: not an object, or a member of the wrong type.
inline constexpr std::string_view kViewArgument = "workspace";

// "library:workspaces", "library:workspaceCreate", "library:workspaceRename",
// "library:workspaceUpdate", "library:workspaceDelete", in this order; nothing without a track
// library. The first refusal of the registry ends the registration and is returned.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::library::workspaces
