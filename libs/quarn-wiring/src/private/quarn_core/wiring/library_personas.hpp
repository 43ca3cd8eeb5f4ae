#pragma once
// The persona channels: list, read, rename and delete the personas of the library's persona
// store ("personas" in the tracks root), and make a new one from a library take. Each call runs
// one operation of the store reached through the library facade and answers the persona record
// (null for a persona that does not exist, or after a delete), or the store's own error text.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/persona_request.hpp"
#include "quarn_json/value.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::library::personas {

// Every refusal of the create request; the reader's own message is not passed on.
inline constexpr std::string_view kRequestInvalid = "persona request is invalid";

// The create request from the channel's first argument: an object with the request's members, or
// an array that lists them by position (seven or eight elements).
std::expected<quarn_contract::persona_request::PersonaCreateRequest, std::string_view>
read_request(const quarn_json::Value& value);

// "personas:list", "personas:get", "personas:create-from-take", "personas:rename",
// "personas:delete", in this order; nothing without a track library. The first refusal of the
// registry ends the registration and is returned.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::library::personas
