#include "quarn_analysis/chroma.hpp"

#include "quarn_analysis/cqt.hpp"
#include "quarn_analysis/tuning.hpp"

#include <cmath>

namespace quarn_analysis::chroma {

std::vector<Frame> fold(const std::vector<std::vector<double>>& M) {
    const std::size_t frames = M.empty() ? 0 : M.front().size();
    std::vector<Frame> out(frames, Frame{});
    for (std::size_t b = 0; b < M.size(); ++b) {
        const std::size_t cls = ((b + 1) % 36) / 3;
        for (std::size_t t = 0; t < frames; ++t)
            out[t][cls] += M[b][t];
    }
    for (auto& f : out) {
        double x = 0.0;
        for (double v : f)
            if (!std::isnan(v) && v > x) x = v;
        if (x >= 1.1754943508222875e-38)
            for (double& v : f)
                v /= x;
    }
    return out;
}

std::vector<Frame> chroma_cqt(std::span<const float> y, double sr) {
    return chroma_cqt_tuned(y, sr, tuning::estimate_tuning(y, 36, sr));
}

std::vector<Frame> chroma_cqt_tuned(std::span<const float> y, double sr, double tuning) {
    cqt::CqtSettings s;
    s.hop = 512;
    s.fmin = 32.70319566257483 * std::pow(2.0, tuning / 36.0);
    s.n_bins = 252;
    s.bins_per_octave = 36;
    return fold(cqt::cqt_magnitude(y, s, sr));
}

} // namespace quarn_analysis::chroma
