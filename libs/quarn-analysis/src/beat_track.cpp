#include "quarn_analysis/beat_track.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_analysis/tempogram.hpp"
#include "quarn_analysis/total_order.hpp"

#include <cmath>
#include <limits>

namespace quarn_analysis::beat_track {

using round::to_count;

namespace {

double f32(double x) {
    return static_cast<double>(static_cast<float>(x));
}

} // namespace

double median(std::vector<double> values) {
    return order::median_in_place(values);
}

namespace {

// The onset strength over its standard deviation (in single precision).
std::vector<double> standardized(std::span<const double> x) {
    const std::size_t n = x.size();
    double sum = 0.0;
    for (double v : x)
        sum += v;
    const double mu = sum / static_cast<double>(n);
    double s = 0.0;
    for (double v : x)
        s += (v - mu) * (v - mu);
    const double sigma = std::sqrt(s / static_cast<double>(std::max<std::size_t>(n - 1, 1))) +
                         1.1754943508222875e-38;
    std::vector<double> z(n);
    for (std::size_t i = 0; i < n; ++i)
        z[i] = f32(x[i] / sigma);
    return z;
}

// The local score: the standardized strength smoothed by a Gaussian window of about one period
// `P` (`u` frames either side).
std::vector<double> local_score(const std::vector<double>& z, double P, std::size_t u) {
    const std::size_t n = z.size();
    std::vector<double> w(2 * u + 1);
    for (std::size_t k = 0; k <= 2 * u; ++k) {
        const double d = (static_cast<double>(k) - P) * 32.0 / P;
        w[k] = std::exp(-0.5 * d * d);
    }

    std::vector<double> local(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k_lo = (i + u + 1 > n) ? i + u + 1 - n : 0;
        const std::size_t k_hi = std::min(2 * u, i + u);
        double acc = 0.0;
        for (std::size_t k = k_lo; k <= k_hi; ++k)
            acc = f32(acc + w[k] * z[i + u - k]);
        local[i] = acc;
    }
    return local;
}

// The dynamic programme's cumulative score of each frame and the beat before it (-1: none, and
// for every frame before the first whose local score reaches a hundredth of the largest).
struct BeatPath {
    std::vector<double> score;
    std::vector<std::ptrdiff_t> back;
};

BeatPath best_path(const std::vector<double>& local, double P, double tightness) {
    const std::size_t n = local.size();
    double lmax = -std::numeric_limits<double>::infinity();
    for (double v : local)
        if (!std::isnan(v) && v > lmax) lmax = v;
    const float theta = static_cast<float>(lmax) * 0.01f;

    const auto h = static_cast<std::ptrdiff_t>(round::round_half_even(0.5 * P));
    const auto span = static_cast<std::ptrdiff_t>(2.0 * P);
    const double lnP = std::log(P);
    BeatPath path{std::vector<double>(n), std::vector<std::ptrdiff_t>(n, -1)};
    auto& score = path.score;
    auto& back = path.back;
    bool leading = true;
    for (std::size_t ui = 0; ui < n; ++ui) {
        const auto i = static_cast<std::ptrdiff_t>(ui);
        const std::ptrdiff_t first = i - h, last = i - span;
        double best = -std::numeric_limits<double>::infinity();
        std::ptrdiff_t kept = -1;
        if (!(first < last || first < 0)) {
            for (std::ptrdiff_t loc = first; loc >= std::max<std::ptrdiff_t>(last, 0); --loc) {
                const double d = std::log(static_cast<double>(i - loc)) - lnP;
                const double cand = score[static_cast<std::size_t>(loc)] - tightness * d * d;
                if (cand > best) {
                    best = cand;
                    kept = loc;
                }
            }
        }
        score[ui] = f32(kept >= 0 ? best + local[ui] : local[ui]);
        if (leading && !(local[ui] < static_cast<double>(theta))) leading = false;
        back[ui] = leading ? -1 : kept;
    }
    return path;
}

// The last beat: the last local maximum of the score that reaches half the maxima's median.
std::size_t last_beat(const std::vector<double>& score) {
    const std::size_t n = score.size();
    std::vector<double> maxima_scores;
    std::vector<std::size_t> maxima;
    for (std::size_t i = 1; i < n; ++i)
        if (score[i] > score[i - 1] && score[i] >= score[std::min(i + 1, n - 1)]) {
            maxima.push_back(i);
            maxima_scores.push_back(score[i]);
        }
    const double tau = 0.5 * order::median_in_place(maxima_scores);
    std::size_t tail = n - 1;
    for (auto it = maxima.rbegin(); it != maxima.rend(); ++it)
        if (score[*it] >= tau) {
            tail = *it;
            break;
        }
    return tail;
}

// The beats back from `tail`, without those in the silence at either end.
std::vector<std::size_t> beats_back_from(std::size_t tail, const BeatPath& path,
                                         const std::vector<double>& local) {
    const std::size_t n = local.size();
    const auto& back = path.back;
    std::vector<bool> mark(n, false);
    std::ptrdiff_t cur = static_cast<std::ptrdiff_t>(tail);
    while (cur >= 0) {
        mark[static_cast<std::size_t>(cur)] = true;
        cur = back[static_cast<std::size_t>(cur)];
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (local[i] > 0.0 || std::isnan(local[i])) break;
        mark[i] = false;
    }
    for (std::size_t i = n; i-- > 0;) {
        if (local[i] > 0.0 || std::isnan(local[i])) break;
        mark[i] = false;
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (mark[i]) out.push_back(i);
    return out;
}

} // namespace

std::vector<std::size_t> beat_track(std::span<const double> x, double frame_rate, double bpm,
                                    double tightness) {
    if (!(bpm > 0.0)) return {};
    bool active = false;
    for (double v : x)
        if (v != 0.0) {
            active = true;
            break;
        }
    if (!active) return {};
    const double P = std::max(round::round_half_even(frame_rate * 60.0 / bpm), 1.0);
    const std::size_t u = to_count(P);
    const std::vector<double> local = local_score(standardized(x), P, u);
    const BeatPath path = best_path(local, P, tightness);
    return beats_back_from(last_beat(path.score), path, local);
}

BeatTicks beat_ticks(std::span<const double> envelope, std::size_t hop, double sample_rate) {
    BeatTicks r;
    const double bpm = tempogram::tempo(envelope, hop, tempogram::kStandard, sample_rate);
    if (!(bpm > 0.0)) return r;
    const auto frames = beat_track(envelope, sample_rate / static_cast<double>(hop), bpm, 100.0);
    r.times.reserve(frames.size());
    for (std::size_t f : frames)
        r.times.push_back(static_cast<double>(f * hop) / sample_rate);
    r.bpm = bpm;
    if (r.times.size() >= 9) {
        const auto d = tempogram::successive_differences(r.times);
        const double m = median(d);
        std::size_t count = 0;
        for (double v : d)
            if (std::abs(v - m) <= 0.04 * m) ++count;
        r.agreement = m > 0.0 ? static_cast<double>(count) / static_cast<double>(d.size()) : 0.0;
    }
    return r;
}

} // namespace quarn_analysis::beat_track
