#pragma once
// The resampler's windowed-sinc kernel, tabulated 512 times per input sample, and the table laid
// out by position for the vector kernels; one table per cutoff, shared by the process.
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace quarn_analysis::resample {

// The kernel value at distance m / 512 input samples, as the table interpolates it.
inline double kernel_at(const std::vector<double>& table, double dist) {
    const double m = dist * 512.0;
    const double o = std::floor(m);
    const double f = m - o;
    const auto oi = static_cast<std::size_t>(o);
    return oi + 1 < table.size() ? table[oi] * (1.0 - f) + table[oi + 1] * f : 0.0;
}

// The table and the same values ordered by the position within an input sample: entry p + 512 j
// and its successor are the pair at (p * columns + j) * 2 of `by_position` (zeros past the end), so
// the taps of one output on one side of it, 512 entries apart, are read in order.
struct KernelTable {
    std::vector<double> values;
    std::vector<double> by_position; // after kPad zeros, and kPad more at the end
    std::size_t columns = 0;
    static constexpr std::size_t kPad = 16; // a vector's reach past either end of a row
};

using Table = std::shared_ptr<const KernelTable>;

// The shared table of the cutoff, built on first use; the half-width is 32 / cutoff.
Table shared_kernel_table(double cutoff, double half);

} // namespace quarn_analysis::resample
