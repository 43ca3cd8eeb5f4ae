#include "quarn_processors/builtin/music_tempo_track.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

namespace quarn_processors::builtin::music_tempo_track {

namespace {

constexpr double kShortest = 0.07;
constexpr double kLongest = 2.5;
constexpr double kWidth = 0.025;
constexpr double kMemberScore = 10;
constexpr std::size_t kKept = 10;
constexpr double kShortestBeat = 0.3;
constexpr double kLongestBeat = 1.0;

// Whether interval a and interval b are related by a whole ratio from 2 to 8, and that ratio.
// When a is the shorter, b must lie within the cluster width of d times a; when a is the longer,
// a must lie within d cluster widths of d times b.
struct Relation {
    bool related = false;
    bool shorter = false; // a is the shorter of the two
    double d = 0;
};

Relation relate(double a, double b) {
    Relation r;
    const double ratio = a / b;
    if (ratio < 1) {
        r.shorter = true;
        r.d = round_half_away(1 / ratio);
        r.related = r.d >= 2 && r.d <= 8 && std::abs(r.d * a - b) < kWidth;
    } else {
        r.d = round_half_away(ratio);
        r.related = r.d >= 2 && r.d <= 8 && std::abs(a - r.d * b) < kWidth * r.d;
    }
    return r;
}

} // namespace

double round_half_away(double x) {
    return std::round(x);
}

Clusters rhythmic_events(std::span<const double> times) {
    Clusters c;
    auto& iv = c.intervals;
    auto& sz = c.sizes;
    for (std::size_t s = 0; s < times.size(); ++s) {
        for (std::size_t e = s + 1; e < times.size(); ++e) {
            const double ioi = times[e] - times[s];
            if (ioi < kShortest) continue;
            if (ioi > kLongest) break;
            std::size_t k = 0;
            while (k < iv.size() && !(std::abs(iv[k] - ioi) < kWidth))
                ++k;
            if (k < iv.size()) {
                if (k + 1 < iv.size() && std::abs(iv[k + 1] - ioi) < std::abs(iv[k] - ioi)) ++k;
                iv[k] = (ioi + iv[k] * sz[k]) / (sz[k] + 1);
                sz[k] += 1;
                continue;
            }
            std::size_t at = 0;
            for (std::size_t j = 0; j < iv.size(); ++j)
                if (iv[j] <= ioi) at = j + 1;
            iv.insert(iv.begin() + static_cast<std::ptrdiff_t>(at), ioi);
            sz.insert(sz.begin() + static_cast<std::ptrdiff_t>(at), 1.0);
        }
    }
    return c;
}

void merge_clusters(std::vector<double>& iv, std::vector<double>& sz) {
    for (std::size_t i = 0; i < iv.size(); ++i) {
        // After a removal the cluster that slides into position k is skipped in this pass.
        for (std::size_t k = i + 1; k < iv.size(); ++k) {
            if (!(std::abs(iv[i] - iv[k]) < kWidth)) continue;
            iv[i] = (iv[i] * sz[i] + iv[k] * sz[k]) / (sz[i] + sz[k]);
            sz[i] = sz[i] + sz[k];
            iv.erase(iv.begin() + static_cast<std::ptrdiff_t>(k));
            sz.erase(sz.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
}

Scores cluster_scores(std::span<const double> iv, std::span<const double> sz) {
    Scores out;
    const std::size_t n = iv.size();
    out.scores.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out.scores[i] = kMemberScore * sz[i];
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::strong_order(out.scores[a], out.scores[b]) > 0;
    });
    std::size_t keep = n;
    if (n > kKept) {
        keep = kKept;
        while (keep < n && out.scores[order[keep]] == out.scores[order[keep - 1]])
            ++keep;
    }
    order.resize(keep);
    out.ranked = std::move(order);

    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < i; ++a) {
            const auto r = relate(iv[a], iv[i]);
            if (!r.related) continue;
            const double f = r.d < 5 ? 6 - r.d : 1;
            out.scores[a] += f * sz[i];
            out.scores[i] += f * sz[a];
        }
    }
    return out;
}

double tempo_hypothesis(std::size_t c, std::span<const double> iv, std::span<const double> scores) {
    double sum = iv[c] * scores[c];
    double weight = scores[c];
    for (std::size_t j = 0; j < iv.size(); ++j) {
        if (j == c) continue;
        const auto r = relate(iv[c], iv[j]);
        if (!r.related) continue;
        sum += (r.shorter ? iv[j] / r.d : iv[j] * r.d) * scores[j];
        weight += scores[j];
    }
    double beat = sum / weight;
    // A non-finite interval would never settle into the range.
    if (!std::isfinite(beat) || beat <= 0) return beat;
    while (beat < kShortestBeat)
        beat *= 2;
    while (beat > kLongestBeat)
        beat /= 2;
    return beat;
}

} // namespace quarn_processors::builtin::music_tempo_track
