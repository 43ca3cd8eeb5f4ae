#include "quarn_analysis/stereo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quarn_analysis::stereo {

StereoSeries stereo_pass(std::span<const float> left, std::span<const float> right, std::size_t hop,
                         std::size_t n_frames) {
    if (hop == 0) {
        std::fputs("hop >= 1\n", stderr);
        std::abort();
    }
    const std::size_t n = std::min(left.size(), right.size());
    const std::size_t frames = std::min(std::max<std::size_t>(1, n / hop), n_frames);
    StereoSeries out;
    out.width.reserve(frames);
    out.balance.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t lo = std::min(i * hop, n), hi = std::min((i + 1) * hop, n);
        float A = 0.0f, B = 0.0f, D = 0.0f;
        for (std::size_t s = lo; s < hi; ++s) {
            A += std::abs(left[s]);
            B += std::abs(right[s]);
            D += std::abs(left[s] - right[s]);
        }
        const float c = hi > lo ? static_cast<float>(hi - lo) : 1.0f;
        const float den = A / c + B / c + 1e-9f;
        out.width.push_back(static_cast<double>((D / c) / den));
        out.balance.push_back(static_cast<double>((B / c) / den));
    }
    return out;
}

} // namespace quarn_analysis::stereo
