#include "quarn_training/preflight/dataset.hpp"

#include <fmt/format.h>

namespace quarn_training::preflight::dataset {

using quarn_contract::training::PreflightRow;
using quarn_contract::training::PreflightRowId;
using quarn_contract::training::PreflightStatus;

PreflightRow dataset_row(std::uint64_t track_count) {
    const std::string_view noun = track_count == 1 ? "track" : "tracks";
    if (track_count < kAdvisedMinTracks) {
        return PreflightRow::make(
            PreflightRowId::Dataset, PreflightStatus::Warn,
            fmt::format(
                "{} {}. Fewer than {} tracks often overfits: the Style may copy these songs "
                "instead of learning their sound. You can still start.",
                track_count, noun, kAdvisedMinTracks));
    }
    if (track_count <= kAdvisedMaxTracks) {
        return PreflightRow::make(PreflightRowId::Dataset, PreflightStatus::Pass,
                                  fmt::format("{} {}, within the advised {} to {}.", track_count,
                                              noun, kAdvisedMinTracks, kAdvisedMaxTracks));
    }
    return PreflightRow::make(
        PreflightRowId::Dataset, PreflightStatus::Warn,
        fmt::format("{} {}. More than {} tracks makes the run much longer for little gain; a "
                    "focused set of {} to {} usually trains better. You can still start.",
                    track_count, noun, kAdvisedMaxTracks, kAdvisedMinTracks, kAdvisedMaxTracks));
}

} // namespace quarn_training::preflight::dataset
