#include "quarn_analysis/recurrence.hpp"

#include "quarn_analysis/total_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_analysis::recurrence {

double nanmedian(std::vector<double> values) {
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    return order::median_in_place(values);
}

std::vector<std::vector<double>> affinity(std::span<const std::array<double, 12>> ch) {
    const std::size_t n = ch.size();
    std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
    if (n < 8) return A;
    // Each row's kept neighbours and their distances, by column: k of n, where a full n x n of
    // distances would double the memory the segmentation needs over a long track's every beat.
    using Neighbour = std::pair<std::size_t, double>;
    std::vector<std::vector<Neighbour>> R(n);
    const auto distance = [&](std::size_t i, std::size_t j) -> double {
        const auto& row = R[i];
        const auto at =
            std::lower_bound(row.begin(), row.end(), j,
                             [](const Neighbour& a, std::size_t c) { return a.first < c; });
        return at != row.end() && at->first == j ? at->second : 0.0;
    };
    const auto k = static_cast<std::size_t>(
        std::trunc(std::ceil(std::sqrt(static_cast<double>(n - 5))) * 2.0));
    const std::size_t cand = std::min(k + 6, n - 1);
    std::vector<std::pair<std::size_t, double>> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        pairs.clear();
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            double s = 0.0;
            for (std::size_t c = 0; c < 12; ++c)
                s += (ch[i][c] - ch[j][c]) * (ch[i][c] - ch[j][c]);
            pairs.emplace_back(j, std::sqrt(s));
        }
        const auto less = [](const auto& a, const auto& b) {
            const auto ka = order::total_key(a.second), kb = order::total_key(b.second);
            return ka != kb ? ka < kb : a.first < b.first;
        };
        std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(cand),
                          pairs.end(), less);
        std::size_t kept = 0;
        for (std::size_t q = 0; q < cand && kept < k; ++q) {
            const auto [j, d] = pairs[q];
            const std::size_t gap = i > j ? i - j : j - i;
            if (d == 0.0 || gap < 3) continue;
            R[i].emplace_back(j, d);
            ++kept;
        }
        std::sort(R[i].begin(), R[i].end());
    }
    std::vector<double> bw(n);
    std::vector<double> list;
    for (std::size_t i = 0; i < n; ++i) {
        list.clear();
        for (const auto& [j, d] : R[i])
            if (const double back = distance(j, i); d > 0.0 && back > 0.0)
                list.push_back(std::min(d, back));
        if (list.empty()) {
            bw[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        std::sort(list.begin(), list.end());
        bw[i] = list[std::min(k, list.size()) - 1];
    }
    const double sigma = nanmedian(bw);
    if (!std::isfinite(sigma)) return A;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& [j, d] : R[i])
            if (const double back = distance(j, i); d > 0.0 && back > 0.0)
                A[i][j] = std::exp(-std::min(d, back) / sigma);
    return A;
}

} // namespace quarn_analysis::recurrence
