#pragma once
// Private training names: the check of a requested name, which makes the training's local id,
// and the names and disclosures of the styles a finished private training adds to the library.
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_training/store_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_training::names {

inline constexpr std::string_view kPrivateIdPrefix = "local-";
inline constexpr std::string_view kClaimedBaseModel = "ACE-Step 1.5";

// Refused (with the name rule, or because a training or a style of that name exists: the style
// may carry " (texture)" or " (groove)"), or available with a fresh "local-" id and version 1.
quarn_contract::training::TrainingReserveResult
check_private_name(std::string_view name, std::span<const std::string> training_names,
                   std::span<const std::string> library_names);

// The job's name, with " (texture)" or " (groove)" after it when the job has two or more
// artifacts. `index` names an existing artifact.
std::string artifact_display_name(const store_keys::TrainingJobRecord& record, std::size_t index);

struct PrivateImport {
    quarn_contract::adapters::AdapterImportDisclosure disclosure;
    std::filesystem::path path; // scratchDir / "output" / fileName
};

// One import per artifact, in artifact order, acknowledged at `now_ms`.
std::vector<PrivateImport> private_imports(const store_keys::TrainingJobRecord& record,
                                           std::int64_t now_ms);

} // namespace quarn_training::names
