#include "quarn_analysis/resample.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace quarn_analysis::resample {
namespace {

std::size_t to_count(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

} // namespace

double bessel_i0(double z) {
    const double q = (z / 2.0) * (z / 2.0);
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 63; ++k) {
        term = term * q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
    if (from == to || x.empty()) return {x.begin(), x.end()};
    const double ratio = static_cast<double>(to) / static_cast<double>(from);
    const double cutoff = std::min(ratio, 1.0) * 0.95;
    const double half = 32.0 / cutoff;
    const std::size_t L = to_count(std::ceil(half * 512.0)) + 2;
    std::vector<double> table(L);
    const double i0b = bessel_i0(9.0);
    for (std::size_t i = 0; i < L; ++i) {
        const double t = static_cast<double>(i) / 512.0;
        const double a = std::numbers::pi * cutoff * t;
        const double s = cutoff * t == 0.0 ? 1.0 : std::sin(a) / a;
        const double u = t / half;
        const double w = std::abs(u) >= 1.0 ? 0.0 : bessel_i0(9.0 * std::sqrt(1.0 - u * u)) / i0b;
        table[i] = cutoff * s * w;
    }
    const std::size_t out_len = to_count(std::ceil(static_cast<double>(x.size()) * ratio));
    const double step = static_cast<double>(from) / static_cast<double>(to);
    const auto last_index = static_cast<double>(x.size() - 1);
    std::vector<float> y(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const double c = static_cast<double>(i) * step;
        const double lo = std::max(std::ceil(c - half), 0.0);
        const double hi = std::min(std::floor(c + half), last_index);
        double acc = 0.0;
        if (lo <= hi) {
            const auto k0 = static_cast<std::size_t>(lo), k1 = static_cast<std::size_t>(hi);
            for (std::size_t k = k0; k <= k1; ++k) {
                const double m = std::abs(c - static_cast<double>(k)) * 512.0;
                const double o = std::floor(m);
                const double f = m - o;
                const auto oi = static_cast<std::size_t>(o);
                const double kern = oi + 1 < L ? table[oi] * (1.0 - f) + table[oi + 1] * f : 0.0;
                acc += static_cast<double>(x[k]) * kern;
            }
        }
        y[i] = static_cast<float>(acc);
    }
    return y;
}

} // namespace quarn_analysis::resample
