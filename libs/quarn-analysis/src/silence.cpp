#include "quarn_analysis/silence.hpp"

#include "quarn_analysis/round.hpp"

#include <cmath>

namespace quarn_analysis::silence {

std::vector<SilenceRun> find_silence(std::span<const double> v, double fr, double d) {
    std::vector<SilenceRun> out;
    const std::size_t n = v.size();
    if (n == 0) return out;
    double ref = 0.0;
    for (double x : v) {
        const double a = std::abs(x);
        if (!std::isnan(a) && a > ref) ref = a;
    }
    if (ref == 0.0) ref = 1.0;
    auto silent = [&](double x) {
        double ratio = x / ref;
        if (std::isnan(ratio)) ratio = 1e-6;
        return 20.0 * std::log10(std::max(ratio, 1e-6)) < -45.0;
    };
    auto r2 = [](double x) { return quarn_json::Finite::saturate(round::round_dp(2, x)); };
    bool in_run = false;
    std::size_t s = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (silent(v[k])) {
            if (!in_run) {
                in_run = true;
                s = k;
            }
        } else if (in_run) {
            in_run = false;
            if (static_cast<double>(k - s) / fr >= 0.4)
                out.push_back({r2(static_cast<double>(s) / fr), r2(static_cast<double>(k) / fr)});
        }
    }
    if (in_run && static_cast<double>(n - s) / fr >= 0.4)
        out.push_back({r2(static_cast<double>(s) / fr), r2(d)});
    return out;
}

} // namespace quarn_analysis::silence
