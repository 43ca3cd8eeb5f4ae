#pragma once
// The engine setup recommended for this computer: which engine pack, model build and compute
// backend to install, why (two sentences for the user), and the alternatives the user may pick.
// Pure: the same report always gives the same recommendation.
#include "quarn_hardware/probe.hpp"

#include "quarn_contract/recommend.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_hardware::recommend {

using quarn_contract::recommend::Accelerator;
using quarn_contract::recommend::Recommendation;
using quarn_contract::recommend::SetupBackend;
using quarn_contract::recommend::SetupChoice;

Recommendation recommend(const probe::HardwareReport& report);

// The processor setup when the computer has about 16 GB of memory (15,360 MiB or more), else
// "unsupported"; `first_sentence` opens the reason.
Recommendation cpu_fallback(const probe::HardwareReport& report, const std::string& first_sentence);

// The compact ACE-Step build and YuE2 on a backend.
SetupChoice ace(SetupBackend backend, std::optional<double> seconds_per_30, bool measured);
SetupChoice yue2(SetupBackend backend, std::optional<double> seconds_per_30, bool measured);

// Compute interfaces of all devices, each once in the order met; on Windows with any device,
// "vulkan" is added at the end when missing.
std::vector<Accelerator> host_accelerators(const probe::HardwareReport& report);

} // namespace quarn_hardware::recommend
