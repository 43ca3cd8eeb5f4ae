#include "quarn_analysis/onsets.hpp"

#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/round.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_analysis::onsets {

using round::to_count;

namespace {

double window_max(std::span<const double> x, std::size_t lo, std::size_t hi) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = lo; i < hi; ++i)
        if (!std::isnan(x[i]) && x[i] > m) m = x[i];
    return m;
}

} // namespace

std::vector<std::size_t> peak_pick(std::span<const double> x, const PeakPickParams& p) {
    const std::size_t n = x.size();
    std::vector<std::size_t> peaks;
    if (n == 0) return peaks;
    std::size_t i = 1;
    {
        const std::size_t mh = std::min(n, p.post_max), ah = std::min(n, p.post_avg);
        const double m = window_max(x, 0, mh);
        if (ah > 0) {
            double s = 0.0;
            for (std::size_t j = 0; j < ah; ++j)
                s += x[j];
            if (x[0] >= m && x[0] >= s / static_cast<double>(ah) + p.delta) {
                peaks.push_back(0);
                i = p.wait + 1;
            }
        }
    }
    while (i < n) {
        const std::size_t lo = i >= p.pre_max ? i - p.pre_max : 0;
        const double m = window_max(x, lo, std::min(n, i + p.post_max));
        if (x[i] == m) {
            const std::size_t alo = i >= p.pre_avg ? i - p.pre_avg : 0;
            const std::size_t ahi = std::min(n, i + p.post_avg);
            double s = 0.0;
            for (std::size_t j = alo; j < ahi; ++j)
                s += x[j];
            const double a = s / static_cast<double>(ahi - alo);
            if (!(x[i] < a + p.delta)) {
                peaks.push_back(i);
                i = i + p.wait + 1;
                continue;
            }
        }
        ++i;
    }
    return peaks;
}

std::vector<std::size_t> backtrack(std::span<const std::size_t> peaks, std::span<const double> e) {
    std::vector<std::size_t> minima{0};
    for (std::size_t i = 1; i + 1 < e.size(); ++i)
        if (e[i] <= e[i - 1] && e[i] < e[i + 1]) minima.push_back(i);
    std::vector<std::size_t> out;
    out.reserve(peaks.size());
    for (std::size_t p : peaks) {
        auto it = std::upper_bound(minima.begin(), minima.end(), p);
        out.push_back(*(it - 1));
    }
    return out;
}

std::vector<std::size_t> onset_detect(std::span<const double> env, std::size_t hop, double sr) {
    const std::size_t n = env.size();
    if (n == 0) return {};
    for (double v : env)
        if (!std::isfinite(v)) return {};
    const double mn = *std::min_element(env.begin(), env.end());
    std::vector<double> x(env.begin(), env.end());
    double mx = -std::numeric_limits<double>::infinity();
    for (double& v : x) {
        v -= mn;
        mx = std::max(mx, v);
    }
    for (double& v : x)
        v /= (mx + 1.1754943508222875e-38);
    if (std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; })) return {};
    const double h = static_cast<double>(hop);
    PeakPickParams p;
    p.pre_max = to_count(std::floor(0.03 * sr / h));
    p.post_max = to_count(std::floor(0.0 * sr / h)) + 1;
    p.pre_avg = to_count(std::floor(0.1 * sr / h));
    p.post_avg = p.pre_avg + 1;
    p.wait = p.pre_max;
    p.delta = 0.07;
    const auto peaks = peak_pick(x, p);
    return backtrack(peaks, x);
}

std::vector<Onset> onsets_block(std::span<const double> env, std::size_t hop, double sr) {
    const auto frames = onset_detect(env, hop, sr);
    std::vector<Onset> out;
    if (frames.empty()) return out;
    double p = describe::percentile(env, 99.0);
    if (p == 0.0) p = 1.0;
    const std::size_t n = env.size();
    for (std::size_t f : frames) {
        const double t = static_cast<double>(hop) * static_cast<double>(f) / sr;
        double ratio = env[std::min(f, n - 1)] / p;
        ratio = std::isnan(ratio) ? 1.0 : std::min(ratio, 1.0);
        out.push_back({quarn_json::Finite::saturate(round::round_dp(3, t)),
                       quarn_json::Finite::saturate(round::round_dp(3, ratio))});
    }
    return out;
}

} // namespace quarn_analysis::onsets
