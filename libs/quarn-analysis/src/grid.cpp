#include "quarn_analysis/grid.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_analysis/total_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_analysis::grid {
namespace {

std::size_t to_count(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

std::int64_t to_signed(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

} // namespace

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

double grid_score(double p, double phi, std::span<const double> r, double f, double span) {
    const std::size_t n = std::max<std::size_t>(to_count(std::floor(span / p)), 1);
    double sum = 0.0;
    std::size_t m = 0;
    const auto len = static_cast<std::int64_t>(r.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t i = to_signed((static_cast<double>(k) * p + phi) * f);
        if (i >= 1 && i + 1 < len) {
            double best = -std::numeric_limits<double>::infinity();
            for (std::int64_t j = i - 1; j <= i + 1; ++j) {
                const double v = r[static_cast<std::size_t>(j)];
                if (!std::isnan(v) && v > best) best = v;
            }
            sum += best;
            ++m;
        }
        // Later ticks lie further out; none of them can count.
        if (i + 1 >= len && p > 0 && f > 0) break;
    }
    return m >= 4 ? sum / static_cast<double>(m) : -1.0;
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
    double best = -1.0, P = a, phi = 0.0;
    for (int s = 0; s <= 40; ++s) {
        const double v = (static_cast<double>(s) * 0.02 * a) / 40.0 + 0.99 * a;
        for (int l = 0; l < 96; ++l) {
            const double ph = (static_cast<double>(l) * v) / 96.0;
            const double sc = grid_score(v, ph, r, f, d);
            if (sc > best) {
                best = sc;
                P = v;
                phi = ph;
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
    const std::size_t steps = std::max<std::size_t>(to_count(std::floor(4.0 * f * P)), 64);
    double peak = -1.0;
    for (std::size_t j = 0; j < steps; ++j) {
        const double ph = (static_cast<double>(j) * P) / static_cast<double>(steps);
        const double sc = grid_score(P, ph, r, f, d);
        if (sc > peak) {
            peak = sc;
            phi = ph;
        }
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
