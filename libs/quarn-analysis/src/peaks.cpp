#include "quarn_analysis/peaks.hpp"

#include "quarn_analysis/base64.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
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

namespace {

// Four floats: the width every x86-64 processor has. A type of eight was split by the compiler
// into single values kept in memory, a load and a store per lane and step.
using V4 = float __attribute__((vector_size(16)));

// The lowest and highest value of x and the largest magnitude, NaN skipped (a comparison with NaN
// is false, so it never replaces a value); +inf, -inf and 0 when every value is NaN. Eight lanes
// at a time in two vectors of four: minimum and maximum are exact, so the order they are taken in
// changes nothing.
struct Extremes {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    float peak = 0.0f;

    void take(float v) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        const float a = std::abs(v);
        peak = a > peak ? a : peak;
    }
};

Extremes extremes(const float* x, std::size_t n) {
    Extremes e;
    std::size_t i = 0;
    if (n >= 8) {
        V4 lo[2] = {V4{} + e.lo, V4{} + e.lo}, hi[2] = {V4{} + e.hi, V4{} + e.hi};
        V4 peak[2] = {V4{}, V4{}};
        for (; i + 8 <= n; i += 8) {
            for (int h = 0; h < 2; ++h) {
                V4 v;
                __builtin_memcpy(&v, x + i + 4 * h, sizeof v);
                lo[h] = v < lo[h] ? v : lo[h];
                hi[h] = v > hi[h] ? v : hi[h];
                const V4 a = v < 0.0f ? -v : v;
                peak[h] = a > peak[h] ? a : peak[h];
            }
        }
        for (int k = 0; k < 8; ++k) {
            const float l = lo[k / 4][k % 4], u = hi[k / 4][k % 4], p = peak[k / 4][k % 4];
            e.lo = l < e.lo ? l : e.lo;
            e.hi = u > e.hi ? u : e.hi;
            e.peak = p > e.peak ? p : e.peak;
        }
    }
    for (; i < n; ++i)
        e.take(x[i]);
    return e;
}

// Both overviews from one pass: with at least 8192 samples every bucket of either is whole and
// non-empty, and bucket k of 2048 is buckets 4k to 4k + 3 of 8192 (k · n / 2048 and 4k · n / 8192
// are the same product), so its extremes are theirs. The bytes are those of `peaks_int8`.
std::pair<std::string, std::string> both_overviews(std::span<const float> x) {
    const std::size_t n = x.size();
    constexpr std::size_t B = 8192;
    const double r = static_cast<double>(n) / static_cast<double>(B);
    std::vector<Extremes> fine(B);
    float peak = 0.0f;
    for (std::size_t k = 0; k < B; ++k) {
        const auto lo = static_cast<std::size_t>(std::floor(static_cast<double>(k) * r));
        const std::size_t hi =
            k + 1 < B ? static_cast<std::size_t>(std::floor(static_cast<double>(k + 1) * r)) : n;
        fine[k] = extremes(x.data() + lo, hi - lo);
        peak = fine[k].peak > peak ? fine[k].peak : peak;
    }
    const double scale = peak == 0.0f ? 1.0 : static_cast<double>(peak);
    auto bytes_of = [&](const Extremes& e, std::vector<std::uint8_t>& out) {
        out.push_back(std::isinf(e.lo) ? 0 : quantise(static_cast<double>(e.lo), scale));
        out.push_back(std::isinf(e.hi) ? 0 : quantise(static_cast<double>(e.hi), scale));
    };
    std::vector<std::uint8_t> b8192, b2048;
    b8192.reserve(2 * B);
    b2048.reserve(B / 2);
    for (const auto& e : fine)
        bytes_of(e, b8192);
    for (std::size_t k = 0; k < B; k += 4) {
        Extremes e;
        for (std::size_t j = k; j < k + 4; ++j) {
            e.lo = fine[j].lo < e.lo ? fine[j].lo : e.lo;
            e.hi = fine[j].hi > e.hi ? fine[j].hi : e.hi;
        }
        bytes_of(e, b2048);
    }
    return {base64::encode(b2048), base64::encode(b8192)};
}

} // namespace

quarn_json::Object peaks_block(std::span<const float> signal) {
    quarn_json::Object o;
    o.emplace("encoding", "base64-int8");
    if (signal.size() >= 8192) {
        auto [coarse, fine] = both_overviews(signal);
        o.emplace("2048", std::move(coarse));
        o.emplace("8192", std::move(fine));
    } else {
        o.emplace("2048", peaks_int8(signal, 2048));
        o.emplace("8192", peaks_int8(signal, 8192));
    }
    return o;
}

} // namespace quarn_analysis::peaks
