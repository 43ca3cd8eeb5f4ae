#include "quarn_training/preflight/facts.hpp"

#include "quarn_training/preflight/dataset.hpp"

#include <cmath>
#include <limits>

namespace quarn_training::preflight::facts {

std::optional<std::uint64_t> whole_mb(std::optional<double> megabytes) {
    if (!megabytes || !std::isfinite(*megabytes) || *megabytes < 0) return std::nullopt;
    // 2^64 is exact as a double; anything from there on saturates
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (*megabytes >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(*megabytes));
}

quarn_contract::training::TrainingPreflightReport
with_dataset_row(quarn_contract::training::TrainingPreflightReport report,
                 std::optional<std::uint64_t> track_count) {
    if (track_count) report.rows.push_back(dataset::dataset_row(*track_count));
    return report;
}

} // namespace quarn_training::preflight::facts
