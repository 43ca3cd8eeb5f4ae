#pragma once
// Sample-rate conversion by windowed-sinc interpolation (Kaiser window, beta 9, 32 zero
// crossings) from a kernel table sampled 512 times per input sample.
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_analysis::resample {

// ceil(len * to / from) samples; a plain copy when the rates are equal or x is empty.
std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to);

// The modified Bessel function of order zero by its power series.
double bessel_i0(double z);

} // namespace quarn_analysis::resample
