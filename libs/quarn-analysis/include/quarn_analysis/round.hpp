#pragma once
// Decimal rounding of the numbers the analysis document stores.
#include <cstdint>

namespace quarn_analysis::round {

// x printed with exactly `places` decimals (correctly rounded from its exact binary value, ties to
// even) and read back. Non-finite x is returned unchanged; a zero result keeps the sign of x.
// `places` above 65535 is a programming error.
double round_dp(std::uint32_t places, double x);

// Nearest integer, halves to even (the rounding of counts and periods that the Parts fix so).
double round_half_even(double x);

} // namespace quarn_analysis::round
