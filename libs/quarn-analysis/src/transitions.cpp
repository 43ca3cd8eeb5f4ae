#include "quarn_analysis/transitions.hpp"

#include "quarn_analysis/round.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_analysis::transitions {

using round::to_count;

namespace {

quarn_json::Finite fin(double x) {
    return quarn_json::Finite::saturate(x);
}

} // namespace

std::vector<Transition> find_transitions(std::span<const describe::SegmentRecord> secs,
                                         std::span<const double> env, double rate) {
    std::vector<Transition> out;
    if (secs.size() < 2 || env.empty()) return out;
    double p = describe::percentile(env, 99.0);
    if (p == 0.0) p = 1.0;
    const std::size_t n = env.size();
    const std::size_t h = std::max<std::size_t>(1, to_count(std::floor(rate)));
    const std::size_t c = (std::min(h, n) - 1) / 2;
    const std::size_t len = std::max(n, h);
    std::vector<double> sm(len, 0.0);
    for (std::size_t k = 0; k < len; ++k) {
        const std::size_t lo = k + c + 1 >= h ? k + c + 1 - h : 0;
        const std::size_t hi = std::min(k + c, n - 1);
        double s = 0.0;
        for (std::size_t j = lo; j <= hi && lo <= hi; ++j)
            s += env[j] / p;
        sm[k] = lo <= hi ? s / static_cast<double>(h) : 0.0;
    }
    double sum = 0.0;
    for (const auto& s : secs)
        sum += s.energy;
    const double mu = sum / static_cast<double>(secs.size());
    double var = 0.0;
    for (const auto& s : secs)
        var += (s.energy - mu) * (s.energy - mu);
    const double sigma = std::sqrt(var / static_cast<double>(secs.size()));
    const double theta = 0.8 * sigma > 0.05 ? 0.8 * sigma : 0.05;
    for (std::size_t q = 0; q + 1 < secs.size(); ++q) {
        const auto& cur = secs[q];
        const auto& next = secs[q + 1];
        const double g = next.energy - cur.energy;
        Transition t;
        t.type = g > theta ? TransitionKind::Drop
                           : (g < -theta ? TransitionKind::Breakdown : TransitionKind::Shift);
        if (t.type == TransitionKind::Drop) {
            const double d = cur.end - cur.start;
            double lead;
            if (d >= 1.0) {
                lead = std::min(d, 16.0);
            } else {
                const std::size_t o = std::min(sm.size(), to_count(std::floor(cur.end * rate)));
                const std::size_t back = to_count(std::floor(8.0 * rate));
                std::size_t u = o > back ? o - back : 0;
                if (u == 0) u = 1;
                const std::size_t allowance = to_count(std::floor(1.5 * rate));
                auto v = static_cast<std::int64_t>(o) - 1;
                std::size_t misses = 0;
                while (v > static_cast<std::int64_t>(u)) {
                    const auto vi = static_cast<std::size_t>(v);
                    if (sm[vi - 1] - 0.0001 > sm[vi]) {
                        ++misses;
                        if (misses > allowance) break;
                    }
                    --v;
                }
                lead = (static_cast<double>(o) - static_cast<double>(v)) / rate;
            }
            if (lead >= 1.0) t.lead_in = fin(round::round_dp(2, lead));
        }
        t.t = fin(round::round_dp(3, next.start));
        double ratio = std::abs(g) / std::max(sigma, 1e-6) / 3.0;
        ratio = std::isnan(ratio) ? 1.0 : std::min(ratio, 1.0);
        t.magnitude = fin(round::round_dp(3, ratio));
        t.bar = next.bar;
        out.push_back(t);
    }
    return out;
}

} // namespace quarn_analysis::transitions
