#include "quarn_analysis/mfcc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn_analysis::mfcc {

std::vector<Frame> mfcc_from_log_mel(const onset::LogMel& frames) {
    const std::size_t n = frames.empty() ? 0 : frames.front().size();
    // The basis band by band (13 values per band), so the 13 sums of a frame take one band at a
    // time side by side: each still adds its products in band order, where one sum after another
    // made each wait on its own chain of additions.
    std::vector<Frame> basis(n);
    for (std::size_t k = 0; k < 13; ++k) {
        const double s = k == 0 ? 1.0 : 2.0;
        for (std::size_t i = 0; i < n; ++i)
            basis[i][k] = std::cos(std::numbers::pi * static_cast<double>(k) *
                                   static_cast<double>(2 * i + 1) / static_cast<double>(2 * n)) *
                          std::sqrt(s / static_cast<double>(n));
    }
    std::vector<Frame> out;
    out.reserve(frames.size());
    for (const auto& f : frames) {
        Frame c{};
        const std::size_t m = std::min(n, f.size());
        for (std::size_t i = 0; i < m; ++i) {
            const auto x = static_cast<double>(f[i]);
            const Frame& b = basis[i];
            for (std::size_t k = 0; k < 13; ++k)
                c[k] += b[k] * x;
        }
        out.push_back(c);
    }
    return out;
}

} // namespace quarn_analysis::mfcc
