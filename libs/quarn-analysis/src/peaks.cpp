#include "quarn_analysis/peaks.hpp"

#include "quarn_analysis/base64.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quarn_analysis::peaks {
namespace {

std::uint8_t quantise(double v, double peak) {
    double q = std::nearbyint(v / peak * 127.0);
    if (std::isnan(q)) q = 0.0;
    q = std::clamp(q, -127.0, 127.0);
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
}

} // namespace

std::string peaks_int8(std::span<const float> x, std::size_t B) {
    const std::size_t n = x.size();
    if (n == 0 || B == 0) return {};
    double peak = 0.0;
    for (float v : x) {
        const double a = std::abs(static_cast<double>(v));
        if (!std::isnan(a) && a > peak) peak = a;
    }
    if (peak == 0.0) peak = 1.0;
    const double r = static_cast<double>(n) / static_cast<double>(B);
    std::vector<std::size_t> bounds(B + 1);
    for (std::size_t k = 0; k < B; ++k)
        bounds[k] = static_cast<std::size_t>(std::floor(static_cast<double>(k) * r));
    bounds[B] = n;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * B);
    for (std::size_t k = 0; k < B; ++k) {
        const std::size_t lo = std::min(n - 1, bounds[k]);
        const std::size_t hi =
            std::max(std::min(n, std::max(bounds[k] + 1, bounds[k + 1])), lo + 1);
        double mn = std::numeric_limits<double>::infinity();
        double mx = -std::numeric_limits<double>::infinity();
        for (std::size_t i = lo; i < hi; ++i) {
            const auto v = static_cast<double>(x[i]);
            if (std::isnan(v)) continue;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        // A bucket of NaN samples only has no level.
        bytes.push_back(std::isinf(mn) ? 0 : quantise(mn, peak));
        bytes.push_back(std::isinf(mx) ? 0 : quantise(mx, peak));
    }
    return base64::encode(bytes);
}

quarn_json::Object peaks_block(std::span<const float> signal) {
    quarn_json::Object o;
    o.emplace("encoding", "base64-int8");
    o.emplace("2048", peaks_int8(signal, 2048));
    o.emplace("8192", peaks_int8(signal, 8192));
    return o;
}

} // namespace quarn_analysis::peaks
