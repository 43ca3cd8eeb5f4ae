#pragma once
// Decimal rounding of the numbers the analysis document stores, and counts taken from them.
#include "quarn_json/saturate.hpp"

#include <cstddef>
#include <cstdint>

namespace quarn_analysis::round {

// x printed with exactly `places` decimals (correctly rounded from its exact binary value, ties to
// even) and read back. Non-finite x is returned unchanged; a zero result keeps the sign of x.
// `places` above 65535 is a programming error.
double round_dp(std::uint32_t places, double x);

// Nearest integer, halves to even (the rounding of counts and periods that the Parts fix so).
double round_half_even(double x);

// A count (frames, bins, steps) from an already floored value: 0 for anything not above 0 (NaN
// included), the largest count from 2^64 up, else x truncated.
constexpr std::size_t to_count(double x) {
    return quarn_json::saturating_cast<std::size_t>(x);
}

// A signed index (one that may fall before the start) from an already rounded value: 0 for NaN,
// the int64 limits beyond them, else x truncated.
constexpr std::int64_t to_signed(double x) {
    return quarn_json::saturating_cast<std::int64_t>(x);
}

} // namespace quarn_analysis::round
