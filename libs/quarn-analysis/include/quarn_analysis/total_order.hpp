#pragma once
// Sorting doubles in the IEEE 754 total order (negative NaN first, -inf ... -0, +0 ... +inf,
// positive NaN last), and the median every analysis step shares: odd count the middle value, even
// count the mean of the two middle values, empty 0.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_analysis::order {

inline std::int64_t total_key(double x) {
    auto b = std::bit_cast<std::int64_t>(x);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}
inline bool total_less(double a, double b) {
    return total_key(a) < total_key(b);
}

// Sorted by key as integers: the key is one-to-one, so equal keys are equal bits and the order
// among them cannot show.
inline void sort_total(std::vector<double>& v) {
    std::vector<std::int64_t> keys(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        keys[i] = total_key(v[i]);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::int64_t k = keys[i];
        v[i] = std::bit_cast<double>(
            k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1));
    }
}

// The values are reordered.
inline double median_in_place(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    sort_total(v);
    std::size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

inline double median_of(std::span<const double> values) {
    std::vector<double> v(values.begin(), values.end());
    return median_in_place(v);
}

} // namespace quarn_analysis::order
