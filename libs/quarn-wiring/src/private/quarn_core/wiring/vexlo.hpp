#pragma once
// The sibling-application channels: the maker's other applications on this machine as the
// registry and their adverts show them, the pairings they hold with this Core (listed, revoked,
// a declined caller forgiven), the hand-offs kept for a retry, a library track handed to a
// sibling, and a hand-off in flight cancelled. Every handler reaches the Core host's sibling
// setup; without one each answers "disabled: vexlo siblings are not enabled in this host".
// Error texts are a code, ": " and a sentence.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::vexlo {

// "vexlo:siblings", "vexlo:open-track", "vexlo:pending", "vexlo:retry", "vexlo:pairs",
// "vexlo:revoke", "vexlo:forgive", "vexlo:cancel", in that order. Registers nothing without the
// Core host.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::vexlo
