#include "quarn_analysis/loudness.hpp"

#include "quarn_analysis/round.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <vector>

namespace quarn_analysis::loudness {
namespace {

quarn_json::Value number(std::optional<double> x) {
    if (!x || !std::isfinite(*x)) return quarn_json::Value(nullptr);
    return quarn_json::Value(*x);
}

// The K-weighting of BS.1770 at the rate: its high shelf and high-pass, each a biquad from the
// analogue prototype, multiplied out into one fourth-order filter (a[0] is 1).
struct KWeighting {
    std::array<double, 5> b{}, a{};
};

KWeighting k_weighting(double rate) {
    double f0 = 1681.974450955533;
    const double G = 3.999843853973347;
    double Q = 0.7071752369554196;
    double K = std::tan(std::numbers::pi * f0 / rate);
    const double Vh = std::pow(10.0, G / 20.0);
    const double Vb = std::pow(Vh, 0.4996667741545416);
    std::array<double, 3> pb{}, pa{1.0, 0.0, 0.0};
    const std::array<double, 3> rb{1.0, -2.0, 1.0};
    std::array<double, 3> ra{1.0, 0.0, 0.0};
    const double a0 = 1.0 + K / Q + K * K;
    pb[0] = (Vh + Vb * K / Q + K * K) / a0;
    pb[1] = 2.0 * (K * K - Vh) / a0;
    pb[2] = (Vh - Vb * K / Q + K * K) / a0;
    pa[1] = 2.0 * (K * K - 1.0) / a0;
    pa[2] = (1.0 - K / Q + K * K) / a0;
    f0 = 38.13547087602444;
    Q = 0.5003270373238773;
    K = std::tan(std::numbers::pi * f0 / rate);
    ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
    ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);
    KWeighting k;
    k.b = {pb[0] * rb[0], pb[0] * rb[1] + pb[1] * rb[0],
           pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0], pb[1] * rb[2] + pb[2] * rb[1],
           pb[2] * rb[2]};
    k.a = {pa[0] * ra[0], pa[0] * ra[1] + pa[1] * ra[0],
           pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0], pa[1] * ra[2] + pa[2] * ra[1],
           pa[2] * ra[2]};
    return k;
}

// The filter's last four intermediate values of one channel.
struct FilterState {
    double v1 = 0, v2 = 0, v3 = 0, v4 = 0;

    // Values that decayed below the normal range are zero: a tail of silence would otherwise
    // run on subnormal numbers, many times slower.
    void flush() {
        for (double* v : {&v1, &v2, &v3, &v4})
            if (std::abs(*v) < DBL_MIN) *v = 0.0;
    }
};

// K-weights both channels over one stretch and returns each channel's sum of squares. The two
// recursions are independent, so they run side by side as the two lanes of one vector (each lane
// makes the same products and sums in the same order as one channel alone); within one, the
// terms that do not need the newest value are summed first, so each sample waits on one product
// and one subtraction.
std::pair<double, double> weighted_energy(const KWeighting& k, FilterState& l, FilterState& r,
                                          const float* x, const float* y, std::size_t n) {
    using V2 = double __attribute__((vector_size(16)));
    const auto& a = k.a;
    const auto& b = k.b;
    V2 s1{l.v1, r.v1}, s2{l.v2, r.v2}, s3{l.v3, r.v3}, s4{l.v4, r.v4};
    V2 e{0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const V2 in{static_cast<double>(x[i]), static_cast<double>(y[i])};
        const V2 s0 = (in - a[4] * s4 - a[3] * s3 - a[2] * s2) - a[1] * s1;
        const V2 out = b[0] * s0 + b[1] * s1 + b[2] * s2 + b[3] * s3 + b[4] * s4;
        e += out * out;
        s4 = s3;
        s3 = s2;
        s2 = s1;
        s1 = s0;
    }
    l = {s1[0], s2[0], s3[0], s4[0]};
    r = {s1[1], s2[1], s3[1], s4[1]};
    l.flush();
    r.flush();
    return {e[0], e[1]};
}

// The largest |x|, NaN skipped (a comparison with NaN is false), 0 for none: four lanes at a time,
// the largest value being the same whichever lane met it.
float largest_magnitude(std::span<const float> x) {
    using V4 = float __attribute__((vector_size(16)));
    V4 top{};
    std::size_t i = 0;
    for (; i + 4 <= x.size(); i += 4) {
        V4 v;
        __builtin_memcpy(&v, x.data() + i, sizeof v);
        const V4 a = v < 0.0f ? -v : v;
        top = a > top ? a : top;
    }
    float peak = 0.0f;
    for (int k = 0; k < 4; ++k)
        peak = top[k] > peak ? top[k] : peak;
    for (; i < x.size(); ++i) {
        const float a = std::abs(x[i]);
        peak = a > peak ? a : peak;
    }
    return peak;
}

double energy_to_loudness(double energy) {
    return 10.0 * (std::log(energy) / std::log(10.0)) - 0.691;
}

} // namespace

// The meter of EBU R 128 on two channels of weight 1: the K-weighted energy of every 100 ms
// (whole stretches of (rate + 5) / 10 frames), the 400 ms gating blocks every 100 ms for the
// integrated loudness (absolute gate -70 LUFS, relative gate -10 LU) and the 3 s short-term
// blocks every second for the range (absolute gate -70 LUFS, relative gate -20 LU, the 10th to
// the 95th percentile). Each sample is weighted and squared once; a block adds up its stretches.
std::optional<std::pair<double, double>>
loudness_r128(std::span<const float> left, std::span<const float> right, std::uint32_t rate) {
    if (rate < 16 || rate > 2822400) return std::nullopt;
    const KWeighting k = k_weighting(static_cast<double>(rate));
    const std::size_t n = std::min(left.size(), right.size());
    const std::size_t tenth = (static_cast<std::size_t>(rate) + 5) / 10;
    const double absolute_gate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    FilterState fl, fr;
    std::vector<double> el, er; // per 100 ms, per channel
    std::vector<double> blocks, short_terms;
    auto energy_of_last = [&](std::size_t count) {
        double sl = 0.0, sr = 0.0;
        for (std::size_t j = el.size() - count; j < el.size(); ++j) {
            sl += el[j];
            sr += er[j];
        }
        return (sl + sr) / static_cast<double>(count * tenth);
    };
    for (std::size_t at = 0; at + tenth <= n; at += tenth) {
        const auto [l, r] = weighted_energy(k, fl, fr, left.data() + at, right.data() + at, tenth);
        el.push_back(l);
        er.push_back(r);
        if (el.size() >= 4) {
            const double e = energy_of_last(4);
            if (e >= absolute_gate) blocks.push_back(e);
        }
        if (el.size() >= 30 && (el.size() - 30) % 10 == 0) {
            const double e = energy_of_last(30);
            if (e >= absolute_gate) short_terms.push_back(e);
        }
    }
    if (blocks.empty()) return std::nullopt;
    double mean = 0.0;
    for (double e : blocks)
        mean += e;
    const double relative_gate = mean / static_cast<double>(blocks.size()) * 0.1;
    double gated = 0.0;
    std::size_t kept = 0;
    for (double e : blocks)
        if (e >= relative_gate) {
            gated += e;
            ++kept;
        }
    if (kept == 0) return std::nullopt;
    const double integrated = energy_to_loudness(gated / static_cast<double>(kept));
    if (!std::isfinite(integrated)) return std::nullopt;
    double range = 0.0;
    if (!short_terms.empty()) {
        std::sort(short_terms.begin(), short_terms.end());
        double power = 0.0;
        for (double e : short_terms)
            power += e;
        const double floor = power / static_cast<double>(short_terms.size()) * 0.01;
        const auto first = std::lower_bound(short_terms.begin(), short_terms.end(), floor);
        const auto m = static_cast<std::size_t>(short_terms.end() - first);
        if (m > 0) {
            const double high =
                first[static_cast<std::ptrdiff_t>(static_cast<double>(m - 1) * 0.95 + 0.5)];
            const double low =
                first[static_cast<std::ptrdiff_t>(static_cast<double>(m - 1) * 0.1 + 0.5)];
            range = energy_to_loudness(high) - energy_to_loudness(low);
        }
        if (!std::isfinite(range)) range = 0.0;
    }
    return std::pair{integrated, range};
}

Loudness analyse_loudness(std::span<const float> left, std::span<const float> right,
                          std::uint32_t rate) {
    Loudness l;
    const auto r = loudness_r128(left, right, rate);
    const float peak = std::max(largest_magnitude(left), largest_magnitude(right));
    // An infinite sample has no level in dB that a document can carry.
    if (peak > 0.0f && std::isfinite(peak))
        l.true_peak_db = round::round_dp(2, 20.0 * std::log10(static_cast<double>(peak)));
    else if (peak > 0.0f)
        l.true_peak_db = round::round_dp(2, 20.0 * std::log10(3.4028234663852886e38));
    if (r) {
        l.integrated_lufs = round::round_dp(2, r->first);
        l.range = round::round_dp(2, r->second);
    }
    return l;
}

quarn_json::Object Loudness::to_json() const {
    quarn_json::Object o;
    o.emplace("integratedLufs", number(integrated_lufs));
    o.emplace("truePeakDb", number(true_peak_db));
    o.emplace("range", number(range));
    return o;
}

} // namespace quarn_analysis::loudness
