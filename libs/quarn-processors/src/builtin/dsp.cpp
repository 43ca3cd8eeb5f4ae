#include "quarn_processors/builtin/dsp.hpp"

#include <algorithm>

namespace quarn_processors::builtin::dsp {

namespace {

double lag_sum(std::span<const double> x, std::size_t lag) {
    double acc = 0.0;
    const std::size_t n = x.size();
    for (std::size_t j = 0; j + lag < n; ++j)
        acc += x[j] * x[j + lag];
    return acc;
}

} // namespace

std::vector<double> lag_products(std::span<const double> x, std::size_t lo, std::size_t hi) {
    std::vector<double> out;
    if (lo > hi) return out;
    const std::size_t n = x.size();
    out.reserve(hi - lo < out.max_size() ? hi - lo + 1 : out.max_size());
    std::size_t lag = lo;
    // Four lags share one pass over j: each keeps its own accumulator and adds in increasing j,
    // so every sum is the plain left-to-right sum, while x[j] is loaded once for four products.
    while (lag <= hi && hi - lag >= 3 && lag < n && n - lag > 3) {
        const std::size_t common = n - (lag + 3); // j below this is valid for all four lags
        const double* a = x.data();
        const double* b0 = a + lag;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < common; ++j) {
            const double v = a[j];
            s0 += v * b0[j];
            s1 += v * b0[j + 1];
            s2 += v * b0[j + 2];
            s3 += v * b0[j + 3];
        }
        // the shorter lags have up to three more products at the end
        for (std::size_t j = common; j < common + 3; ++j)
            s0 += a[j] * b0[j];
        for (std::size_t j = common; j < common + 2; ++j)
            s1 += a[j] * b0[j + 1];
        s2 += a[common] * b0[common + 2];
        out.insert(out.end(), {s0, s1, s2, s3});
        lag += 4;
    }
    // lag may already be hi + 1; the break keeps the last lag from wrapping around
    for (; lag <= hi; ++lag) {
        out.push_back(lag < n ? lag_sum(x, lag) : 0.0);
        if (lag == hi) break;
    }
    return out;
}

} // namespace quarn_processors::builtin::dsp
