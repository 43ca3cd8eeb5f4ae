#pragma once
// What the training preflight adds to the machine rows of the hardware preflight: graphics
// memory in whole megabytes for its facts, and the dataset row after those rows.
#include "quarn_contract/training.hpp"

#include <cstdint>
#include <optional>

namespace quarn_training::preflight::facts {

// Absent for an absent, negative, infinite or NaN reading; else cut towards zero, saturating at
// the largest 64-bit count (-0 gives 0).
std::optional<std::uint64_t> whole_mb(std::optional<double> megabytes);

// With a track count, the dataset row of that count appended. "ok" is left as it is: the dataset
// row never fails.
quarn_contract::training::TrainingPreflightReport
with_dataset_row(quarn_contract::training::TrainingPreflightReport report,
                 std::optional<std::uint64_t> track_count);

} // namespace quarn_training::preflight::facts
