#pragma once
// The derived-take channels: "generation:extend", "generation:cover" and "generation:repaint"
// plan a take from a library track and queue it (one handler, given each channel's planning
// function); "generation:derive-cancel" stops one. Every outcome of a derive channel is a
// `DeriveAnswer`; a queued take reports "generation:derive-progress" when it starts and once
// more when it settles.
#include "quarn_core/host/derive_dispatch.hpp"
#include "quarn_core/host/derive_started.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <memory>
#include <optional>

namespace quarn_core::wiring::generation_derive {

using quarn_contract::generation_derive::DeriveProgress;

inline constexpr std::string_view kProgressTopic = "generation:derive-progress";

// The refusal a dispatch error is answered with: its code and display text.
quarn_core::host::derive_plan::DeriveRefusal
refusal(const quarn_core::host::derive_dispatch::DeriveDispatchError& error);

// The started record with the outcome applied ("done" with the track, "cancelled", or "failed"
// with the engine's code, else "failed", and the error's text); none leaves it as it is.
DeriveProgress
progress_record(DeriveProgress started,
                const std::optional<quarn_core::host::derive_started::Outcome>& outcome);
// Publishes progress_record on `bus`.
void progress(const quarn_core::events::EventBus& bus, DeriveProgress started,
              const std::optional<quarn_core::host::derive_started::Outcome>& outcome);

// Builds the dispatch over `host` and registers the four channels in their order, stopping at
// the first refusal.
std::expected<void, quarn_core::registry::RegistryError> register_channels(
    quarn_core::registry::Registry& registry, quarn_core::host::derive_dispatch::DeriveHost host,
    quarn_core::events::EventBus bus, std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts);

// The registration step: only with the Core's queue host and the Core host.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::generation_derive
