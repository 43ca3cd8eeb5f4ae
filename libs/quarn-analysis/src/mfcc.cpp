#include "quarn_analysis/mfcc.hpp"

#include <cmath>
#include <numbers>

namespace quarn_analysis::mfcc {

std::vector<Frame> mfcc_from_log_mel(const onset::LogMel& frames) {
    const std::size_t n = frames.empty() ? 0 : frames.front().size();
    std::vector<std::vector<double>> basis(13, std::vector<double>(n));
    for (std::size_t k = 0; k < 13; ++k) {
        const double s = k == 0 ? 1.0 : 2.0;
        for (std::size_t i = 0; i < n; ++i)
            basis[k][i] = std::cos(std::numbers::pi * static_cast<double>(k) *
                                   static_cast<double>(2 * i + 1) / static_cast<double>(2 * n)) *
                          std::sqrt(s / static_cast<double>(n));
    }
    std::vector<Frame> out;
    out.reserve(frames.size());
    for (const auto& f : frames) {
        Frame c{};
        const std::size_t m = std::min(n, f.size());
        for (std::size_t k = 0; k < 13; ++k) {
            double acc = 0.0;
            for (std::size_t i = 0; i < m; ++i)
                acc += basis[k][i] * static_cast<double>(f[i]);
            c[k] = acc;
        }
        out.push_back(c);
    }
    return out;
}

} // namespace quarn_analysis::mfcc
