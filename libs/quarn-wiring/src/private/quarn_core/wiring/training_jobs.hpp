#pragma once
// The nine style-training job channels over the training service in the track library's slot:
// preflight, visibility, name reservation, start, list, cancel, resume, job deletion and upload
// retry, over the service and its job actions (quarn_training::job_actions). Until the Core host
// has put the service into the slot every one of them answers "training is not initialized".
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::training_jobs {

inline constexpr std::string_view kNotInitialized = "training is not initialized";

// Registers the nine channels in their order; nothing without a track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::training_jobs
