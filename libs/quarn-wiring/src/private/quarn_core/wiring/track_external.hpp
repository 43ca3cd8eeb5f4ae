#pragma once
// The external analysis channels: the analyses that sibling applications handed back for a
// library track, listed, read one at a time with their document, and one record's tempo and key
// applied. Each handler reaches the library through the Core host. Error texts are a snake_case
// code, ": " and the message ("not_found: analysis result not found").
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quarn_core::wiring::track_external {

// The member's text when `value` is an object whose member is a JSON string; otherwise
// "bad_args: <name> is required".
std::expected<std::string, std::string> field(const quarn_json::Value& value,
                                              std::string_view name);
// "<code>: <message>".
std::string coded(std::string_view code, std::string_view message);

// "track:external-analyses", "track:external-analysis", "track:apply-bpm-key", in that order.
std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry,
                  std::shared_ptr<quarn_core::host::CoreHost> host);

// Registers nothing without the Core host.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::track_external
