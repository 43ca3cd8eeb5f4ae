#pragma once
// Every channel of the Core is registered here, once per Core start, in a fixed order of 32
// steps. The order decides which module reports first when something is wrong, and lets the
// gesture step leave out the three gesture channels that earlier steps own. A channel registered
// twice fails the start, so the order is part of the contract between the modules.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <span>
#include <string_view>

namespace quarn_core::wiring {

using RegisterResult = std::expected<void, quarn_core::registry::RegistryError>;

// Runs the steps in order and stops at the first registration the registry refuses (the
// channels registered before it stay). The bundle is released on return.
RegisterResult register_first_slice(quarn_core::registry::Registry& registry, deps::SliceDeps deps);

namespace steps {

using StepFn = RegisterResult (*)(quarn_core::registry::Registry&, const deps::SliceDeps&);

// One step: the module that registers it, every channel it can register (some only when the
// bundle holds the queue host, the Core host, the track library or an HTTP client), a prefix
// that covers a family of channels too large to list here, and the registration itself (none
// while its module is not part of this build).
struct Step {
    int number;
    std::string_view module;
    std::span<const std::string_view> channels;
    std::string_view prefix;
    StepFn run;
};

std::span<const Step> all();

// The channels the Core registers outside the order: the LAN pairing channels, after the order,
// only when LAN pairing is on.
std::span<const std::string_view> lan_pairing_channels();
// The events LAN pairing publishes on the Core's bus while it runs.
std::span<const std::string_view> lan_pairing_events();

// True when some step (or LAN pairing) can register `channel`.
bool known(std::string_view channel);

} // namespace steps

} // namespace quarn_core::wiring
