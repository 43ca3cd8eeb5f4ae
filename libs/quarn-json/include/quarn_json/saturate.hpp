#pragma once
// A double made an integer without undefined behaviour: the one conversion of counts, indices,
// positions and durations that come as doubles.
#include <limits>
#include <type_traits>

namespace quarn_json {

// x truncated toward zero to Int: 0 for NaN, Int's largest value at and beyond it (for 64-bit
// integers from 2^63 or 2^64 up), its smallest at and below it (0 for an unsigned Int).
template <class Int> constexpr Int saturating_cast(double x) {
    static_assert(std::is_integral_v<Int>);
    constexpr Int top = std::numeric_limits<Int>::max();
    constexpr Int bottom = std::numeric_limits<Int>::min();
    if (x != x) return 0;
    if (x >= static_cast<double>(top)) return top;
    if (x <= static_cast<double>(bottom)) return bottom;
    return static_cast<Int>(x);
}

} // namespace quarn_json
