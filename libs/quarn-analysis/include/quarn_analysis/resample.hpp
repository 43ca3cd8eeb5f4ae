#pragma once
// Sample-rate conversion by windowed-sinc interpolation (Kaiser window, beta 9, 32 zero
// crossings) from a kernel table sampled 512 times per input sample.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_analysis::resample {

// ceil(len * to / from) samples; a plain copy when the rates are equal or x is empty.
std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to);

// The modified Bessel function of order zero by its power series.
double bessel_i0(double z);

namespace detail {
// The vector width of the resampling kernels (2, 4 or 8 doubles), where the processor has it; 0
// goes back to the widest. At 2, ratios whose phases do not repeat go one output at a time. For
// tests: every width gives the same bits.
bool use_lane_width(int width);
} // namespace detail

} // namespace quarn_analysis::resample
