#pragma once
// The training step of the registration: "training:packState", "styles:remove", then the styles
// channels.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/training.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_storage/storage.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quarn_core::wiring::training {

inline constexpr std::string_view kTrainingPackId = "vx.quarn.training.acestep";

// Whether the training pack is installed (its active version) and whether this host can run it:
// always in a program that is not the packaged one, else only on the pack's own platform.
quarn_plugins::Result<quarn_contract::training::TrainingPackState>
training_pack_state(const quarn_plugins::paths::PluginStore& store, bool packaged);

// The same over the bundle's plug-in store; an error is the reply's text.
std::expected<quarn_contract::training::TrainingPackState, std::string>
pack_state(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage);

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::training
