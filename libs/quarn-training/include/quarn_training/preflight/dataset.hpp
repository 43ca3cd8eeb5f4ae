#pragma once
// The dataset row of the training preflight: whether the scanned folder holds the advised
// number of tracks.
#include "quarn_contract/training.hpp"

#include <cstdint>

namespace quarn_training::preflight::dataset {

inline constexpr std::uint64_t kAdvisedMinTracks = 8;
inline constexpr std::uint64_t kAdvisedMaxTracks = 50;

// "pass" from 8 to 50 tracks, "warn" outside; never "fail", so a start is never refused for it.
quarn_contract::training::PreflightRow dataset_row(std::uint64_t track_count);

} // namespace quarn_training::preflight::dataset
