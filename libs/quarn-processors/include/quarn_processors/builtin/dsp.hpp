#pragma once
// Signal steps of the built-in detectors.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_processors::builtin::dsp {

// The unnormalised lag products of x for every lag from lo to hi inclusive, in lag order: for lag
// L the sum of x[j] * x[j + L] over j = 0 .. n-1-L, added left to right in doubles (0.0 when
// L >= n). No mean removal, no window; lo > hi gives an empty list. The result is bit-identical
// to the plain loop whatever the build vectorises, so detected tempos do not drift between
// builds. The caller bounds the range: one value is returned per lag.
std::vector<double> lag_products(std::span<const double> x, std::size_t lo, std::size_t hi);

} // namespace quarn_processors::builtin::dsp
