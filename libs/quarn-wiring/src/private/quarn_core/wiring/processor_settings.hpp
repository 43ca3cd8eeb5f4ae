#pragma once
// The processor channels that choose and compare providers: "processors:detail",
// "processors:set-default", "processors:acknowledge", "processors:benchmarks" and
// "processors:benchmark", over the processor host the engine boot puts into the track library's
// slot. Before that "processors:benchmarks" answers [] and the others refuse with
// "processor host is not initialized".
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::processor_settings {

// Refused by a set-default whose arguments name no usable choice.
inline constexpr std::string_view kUnavailableForCapability =
    "selected processor is unavailable for this capability";

// Registers nothing without the track library; the first refusal of the registry ends it.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::processor_settings
