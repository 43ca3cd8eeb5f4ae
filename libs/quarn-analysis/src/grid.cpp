#include "quarn_analysis/grid.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_analysis/total_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_analysis::grid {

using round::to_count;
using round::to_signed;

std::vector<double> normalise_by_max(std::span<const double> x) {
    double m = -std::numeric_limits<double>::infinity();
    for (double v : x)
        if (!std::isnan(v) && v > m) m = v;
    if (m == 0.0 || m == -std::numeric_limits<double>::infinity()) m = 1.0;
    std::vector<double> out(x.begin(), x.end());
    for (double& v : out)
        v /= m;
    return out;
}

std::vector<double> neighbourhood_peaks(std::span<const double> r) {
    std::vector<double> peaks(r.size(), -std::numeric_limits<double>::infinity());
    for (std::size_t i = 1; i + 1 < r.size(); ++i) {
        // The largest of the three, NaN skipped (it compares false), as selects: a branch on
        // which of three neighbours is largest went wrong half the time.
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t t = i - 1; t <= i + 1; ++t)
            best = r[t] > best ? r[t] : best;
        peaks[i] = best;
    }
    return peaks;
}

void grid_scores(double p, std::span<const double> phases, std::span<const double> peaks, double f,
                 double span, std::span<double> out) {
    const std::size_t n = std::max<std::size_t>(to_count(std::floor(span / p)), 1);
    const std::size_t count = std::min(phases.size(), out.size());
    const auto len = static_cast<std::int64_t>(peaks.size());
    struct Sum {
        double sum = 0.0;
        std::size_t m = 0;
        bool past_end = false;
    };
    std::vector<Sum> sums(count);
    std::size_t left = count; // phases whose ticks may still count
    for (std::size_t k = 0; k < n && left > 0; ++k) {
        for (std::size_t j = 0; j < count; ++j) {
            Sum& s = sums[j];
            if (s.past_end) continue;
            const std::int64_t i = to_signed((static_cast<double>(k) * p + phases[j]) * f);
            if (i >= 1 && i + 1 < len) {
                s.sum += peaks[static_cast<std::size_t>(i)];
                ++s.m;
            }
            // Later ticks lie further out; none of them can count.
            if (i + 1 >= len && p > 0 && f > 0) {
                s.past_end = true;
                --left;
            }
        }
    }
    for (std::size_t j = 0; j < count; ++j)
        out[j] = sums[j].m >= 4 ? sums[j].sum / static_cast<double>(sums[j].m) : -1.0;
}

// The best-scoring phase of period `p` among `steps` evenly spaced over one period, with its
// score; `fallback` (score -1) when no phase scores, as when the span holds too few ticks.
struct Phase {
    double score;
    double at;
};
Phase best_phase(double p, std::span<const double> peaks, double f, double d, std::size_t steps,
                 double fallback) {
    std::vector<double> trials(steps), scores(steps);
    for (std::size_t j = 0; j < steps; ++j)
        trials[j] = (static_cast<double>(j) * p) / static_cast<double>(steps);
    grid_scores(p, trials, peaks, f, d, scores);
    Phase best{-1.0, fallback};
    for (std::size_t j = 0; j < steps; ++j)
        if (scores[j] > best.score) best = {scores[j], trials[j]};
    return best;
}

// The tracker's period is a whole number of coarse frames (at 43 frames per second 126 BPM is
// 20.5 frames, so the tracker runs at 123 BPM) and the line through its beats keeps part of that
// bias: 0.2 %, which slides the grid by a whole beat over a four-minute song. The period that
// puts the grid on the envelope's peaks over the whole span is found by the grid score itself,
// near the line's period: first in steps of 0.05 % within 0.5 %, then in steps that move the
// last tick by about half a fine frame. Each trial period takes its best phase, in steps of one
// fine frame.
double refine_period(double P, std::span<const double> r, std::span<const double> peaks, double f,
                     double d) {
    if (!(P > 0.0) || !(f > 0.0) || !(d > P)) return P;
    auto best_score = [&](double p) {
        return best_phase(p, peaks, f, d, std::max<std::size_t>(to_count(std::floor(f * p)), 16),
                          0.0)
            .score;
    };
    double best = best_score(P), best_p = P;
    auto search = [&](double centre, double step, int count) {
        for (int k = -count; k <= count; ++k) {
            if (k == 0) continue;
            const double p = centre * (1.0 + static_cast<double>(k) * step);
            const double sc = best_score(p);
            if (sc > best) {
                best = sc;
                best_p = p;
            }
        }
    };
    search(P, 0.0005, 10);
    const double fine = std::max(0.5 / (f * d), 1e-6);
    const int count = static_cast<int>(std::min(std::ceil(0.0005 / fine), 200.0));
    search(best_p, 0.0005 / count, count);
    // Soft onsets (bowed or plucked strings) make broad envelope peaks on which the score is
    // flat; the line through the peak nearest each tick (within an eighth of a period, weighted
    // by its height) then places the period.
    double p = best_p;
    double ph =
        best_phase(p, peaks, f, d, std::max<std::size_t>(to_count(std::floor(f * p)), 16), 0.0).at;
    for (int pass = 0; pass < 2; ++pass) {
        double sw = 0.0, sk = 0.0, st = 0.0, skk = 0.0, skt = 0.0;
        const auto len = static_cast<std::int64_t>(r.size());
        const std::size_t n = to_count(std::floor((d - ph) / p)) + 1;
        for (std::size_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) * p + ph;
            const std::int64_t a = to_signed(std::ceil((t - p / 8.0) * f));
            const std::int64_t b = to_signed(std::floor((t + p / 8.0) * f));
            if (a < 1 || b + 1 >= len || b <= a) continue;
            std::int64_t at = a;
            for (std::int64_t i = a + 1; i <= b; ++i)
                if (r[static_cast<std::size_t>(i)] > r[static_cast<std::size_t>(at)]) at = i;
            const double w = r[static_cast<std::size_t>(at)];
            // A maximum on the window's edge is the flank of a peak outside it.
            if (at == a || at == b || !(w > 0.0)) continue;
            const double kk = static_cast<double>(k), tt = static_cast<double>(at) / f;
            sw += w;
            sk += w * kk;
            st += w * tt;
            skk += w * kk * kk;
            skt += w * kk * tt;
        }
        const double den = sw * skk - sk * sk;
        if (!(sw > 0.0) || !(den > 0.0)) break;
        const double slope = (sw * skt - sk * st) / den;
        if (!(std::abs(slope - best_p) < 0.005 * best_p)) break;
        p = slope;
        ph = (st - slope * sk) / sw;
    }
    return p;
}

// A steady pulse repeats at twice its period as well, so the tempogram's prior (centred on
// 120 BPM) takes every other beat of any steady song above about 170 BPM, and the grid then
// lists half the beats. When the envelope halfway between the ticks is as strong as on them
// (within 15 %; the off-beat hats of house music reach 80 %, eighth notes in other styles about
// half), those midpoints are beats too, as long as the doubled tempo is at most 200 BPM: beats
// closer than 300 ms are heard as subdivisions of a slower beat.
bool every_other_beat(double P, double phi, double peak, std::span<const double> peaks, double f,
                      double d) {
    if (!(peak > 0.0) || !(60.0 / (P / 2.0) <= 200.0)) return false;
    const double midpoint = phi + P / 2.0;
    double score = -1.0;
    grid_scores(P, std::span(&midpoint, 1), peaks, f, d, std::span(&score, 1));
    return score >= 0.85 * peak;
}

RhythmGrid analyse_rhythm(const beat_track::BeatTicks& B, std::span<const double> e, double f,
                          double d) {
    RhythmGrid g;
    const double a = B.bpm > 0.0 ? 60.0 / B.bpm : 0.0;
    if (!(a > 0.0) || B.times.size() < 8 || e.size() < 8) {
        g.ticks = B.times;
        g.bpm = B.bpm;
        g.agreement = B.agreement;
        return g;
    }
    const auto r = normalise_by_max(e);
    const auto peaks = neighbourhood_peaks(r);
    double best = -1.0, P = a, phi = 0.0;
    std::array<double, 96> phases, scores;
    for (int s = 0; s <= 40; ++s) {
        const double v = (static_cast<double>(s) * 0.02 * a) / 40.0 + 0.99 * a;
        for (std::size_t l = 0; l < phases.size(); ++l)
            phases[l] = (static_cast<double>(l) * v) / 96.0;
        grid_scores(v, phases, peaks, f, d, scores);
        for (std::size_t l = 0; l < phases.size(); ++l) {
            if (scores[l] > best) {
                best = scores[l];
                P = v;
                phi = phases[l];
            }
        }
    }
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<double> qs, xs;
        for (double x : B.times) {
            const double q = round::round_half_even((x - phi) / P);
            if (std::abs(x - (P * q + phi)) < 0.25 * P) {
                qs.push_back(q);
                xs.push_back(x);
            }
        }
        if (qs.size() <= 3) break;
        double qm = 0.0, xm = 0.0;
        for (std::size_t i = 0; i < qs.size(); ++i) {
            qm += qs[i];
            xm += xs[i];
        }
        qm /= static_cast<double>(qs.size());
        xm /= static_cast<double>(xs.size());
        double num = 0.0, den = 0.0;
        for (std::size_t i = 0; i < qs.size(); ++i) {
            num += (xs[i] - xm) * (qs[i] - qm);
            den += (qs[i] - qm) * (qs[i] - qm);
        }
        const double slope = num / den;
        if (!(0.95 * a < slope && slope < 1.05 * a)) break;
        P = slope;
        phi = xm - qm * slope;
    }
    P = refine_period(P, r, peaks, f, d);
    double peak = -1.0;
    auto fine_phase = [&] {
        const auto best = best_phase(
            P, peaks, f, d, std::max<std::size_t>(to_count(std::floor(4.0 * f * P)), 64), phi);
        peak = best.score;
        phi = best.at;
    };
    fine_phase();
    if (every_other_beat(P, phi, peak, peaks, f, d)) {
        P /= 2.0;
        fine_phase();
    }
    phi = phi - std::floor(phi / P) * P;
    std::int64_t count = to_signed(std::floor((d - phi) / P));
    count = count == std::numeric_limits<std::int64_t>::max() ? count : count + 1;
    count = std::max<std::int64_t>(count, 1);
    g.ticks.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 10'000'000)));
    for (std::int64_t j = 0; j < count && j < 10'000'000; ++j)
        g.ticks.push_back(static_cast<double>(j) * P + phi);
    double sum = 0.0;
    for (double v : r)
        sum += v;
    double mean = sum / static_cast<double>(r.size());
    if (mean == 0.0) mean = 1e-9;
    g.confidence = std::clamp(((peak / mean) - 1.0) / 1.5, 0.0, 1.0);
    if (std::isnan(g.confidence)) g.confidence = 0.0;
    g.stable = g.confidence >= 0.5;
    std::vector<double> dist;
    for (double x : B.times) {
        double w = std::fmod(x - phi + P / 2.0, P);
        if (w < 0) w += std::abs(P);
        const double dd = std::abs(w - P / 2.0);
        if (dd < P / 3.0) dist.push_back(dd);
    }
    g.scatter = dist.size() < 4 ? P : order::median_in_place(dist);
    g.bpm = 60.0 / P;
    g.agreement = B.agreement;
    return g;
}

} // namespace quarn_analysis::grid
