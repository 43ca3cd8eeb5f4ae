#include "quarn_analysis/stereo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quarn_analysis::stereo {

StereoPass::StereoPass(std::size_t hop, std::size_t n_frames, std::size_t samples)
    : hop_(hop), samples_(samples) {
    if (hop == 0) {
        std::fputs("hop >= 1\n", stderr);
        std::abort();
    }
    frames_ = std::min(std::max<std::size_t>(1, samples / hop), n_frames);
    out_.width.reserve(frames_);
    out_.balance.reserve(frames_);
    end_ = std::min(hop_, samples_);
}

void StereoPass::close() {
    const float c = end_ > start_ ? static_cast<float>(end_ - start_) : 1.0f;
    const float den = a_ / c + b_ / c + 1e-9f;
    out_.width.push_back(static_cast<double>((d_ / c) / den));
    out_.balance.push_back(static_cast<double>((b_ / c) / den));
    a_ = b_ = d_ = 0.0f;
    const std::size_t i = out_.width.size();
    start_ = std::min(i * hop_, samples_);
    end_ = std::min((i + 1) * hop_, samples_);
}

void StereoPass::push(std::span<const float> left, std::span<const float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    std::size_t k = 0;
    while (k < n && out_.width.size() < frames_ && at_ < end_) {
        const std::size_t m = std::min(n - k, end_ - at_);
        float A = a_, B = b_, D = d_;
        for (std::size_t s = k; s < k + m; ++s) {
            A += std::abs(left[s]);
            B += std::abs(right[s]);
            D += std::abs(left[s] - right[s]);
        }
        a_ = A;
        b_ = B;
        d_ = D;
        k += m;
        at_ += m;
        if (at_ == end_) close();
    }
}

StereoSeries StereoPass::finish() {
    while (out_.width.size() < frames_)
        close();
    return std::move(out_);
}

StereoSeries stereo_pass(std::span<const float> left, std::span<const float> right, std::size_t hop,
                         std::size_t n_frames) {
    const std::size_t n = std::min(left.size(), right.size());
    StereoPass pass(hop, n_frames, n);
    pass.push(left.first(n), right.first(n));
    return pass.finish();
}

} // namespace quarn_analysis::stereo
