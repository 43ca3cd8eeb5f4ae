#pragma once
// Constant-Q magnitudes, octave by octave from the top, halving the sample rate between octaves.
#include "quarn_analysis/cqt_basis.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_analysis::cqt {

struct CqtSettings {
    std::size_t hop = 512;
    double fmin = 32.70319566257483;
    std::size_t n_bins = 252;
    std::size_t bins_per_octave = 36;
};

// One row per bin (lowest first), all of one length: |response| / sqrt(filter length).
std::vector<std::vector<double>> cqt_magnitude(std::span<const float> y,
                                               const CqtSettings& settings, double sr);

namespace detail {
// The vector width of the filter sums (2 or 4 doubles), where the processor has it; 0 goes back
// to the widest. For tests: every width gives the same bits.
bool use_filter_width(int width);
} // namespace detail

} // namespace quarn_analysis::cqt
