#pragma once
// Smoothing of a recurrence matrix along diagonal stripes: seven oriented diagonal kernels (one
// per tempo ratio between two occurrences), keeping each cell's strongest response.
#include <cstddef>
#include <vector>

namespace quarn_analysis::path_enhance {

using Matrix = std::vector<std::vector<double>>;

// A p x p kernel, non-negative and summing to 1.
Matrix diagonal_filter(std::size_t m, double slope);

// `r` is let go once its non-zero cells are listed: pass it with std::move where it is not needed
// afterwards.
Matrix path_enhance(Matrix r, std::size_t m);

} // namespace quarn_analysis::path_enhance
