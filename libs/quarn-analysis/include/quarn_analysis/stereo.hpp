#pragma once
// Stereo width and balance per block of `hop` samples (blocks do not overlap).
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::stereo {

struct StereoSeries {
    std::vector<double> width;
    std::vector<double> balance;
};

// Stops with "hop >= 1" for a hop of 0.
StereoSeries stereo_pass(std::span<const float> left, std::span<const float> right, std::size_t hop,
                         std::size_t n_frames);

} // namespace quarn_analysis::stereo
