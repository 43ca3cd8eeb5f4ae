#pragma once
// The symmetric nearest-neighbour affinity of the beat-synchronous chroma rows.
#include <array>
#include <span>
#include <vector>

namespace quarn_analysis::recurrence {

// The median of the non-NaN values; NaN when none is left.
double nanmedian(std::vector<double> values);

// n x n affinities exp(-d / sigma) between mutual nearest neighbours; all zero below 8 rows.
std::vector<std::vector<double>> affinity(std::span<const std::array<double, 12>> chroma);

} // namespace quarn_analysis::recurrence
