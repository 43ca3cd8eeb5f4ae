#include "quarn_analysis/resample.hpp"

#include <bit>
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

namespace {

// The kernel value at distance m / 512 input samples, as the table interpolates it.
inline double kernel_at(const std::vector<double>& table, double dist) {
    const double m = dist * 512.0;
    const double o = std::floor(m);
    const double f = m - o;
    const auto oi = static_cast<std::size_t>(o);
    return oi + 1 < table.size() ? table[oi] * (1.0 - f) + table[oi + 1] * f : 0.0;
}

// Tap weights of one output sample, by the phase of its position: for c >= the kernel width,
// c - k is exactly phase - (k - floor(c)), so outputs of equal phase share their weights bit for
// bit. Integer and half-integer steps (44100 <-> 22050 and the constant-Q halvings) have one or
// two phases; other ratios fall back to evaluating the table per tap.
struct PhaseWeights {
    std::uint64_t phase_bits = 0;
    std::int64_t first = 0; // first tap relative to floor(c)
    std::vector<double> w;
};

// The windowed sinc kernel of the cutoff (a Kaiser window, beta 9), tabulated 512 times per input
// sample out to `half` samples.
std::vector<double> kernel_table(double cutoff, double half) {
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
    return table;
}

// How one output is made: the weights of its phase over `taps` inputs from k0 (the first at weight
// j0), or without weights (pw null) by the table over the inputs lo..hi.
struct Plan {
    const PhaseWeights* pw = nullptr; // none: evaluate directly
    std::int64_t k0 = 0, j0 = 0, taps = 0;
    double c = 0, lo = 0, hi = 0;
};

// One signal's resampling: the kernel, the weights of the phases met so far, and the window of the
// input split by parity that the halving lanes read.
class Resampler {
public:
    Resampler(std::span<const float> x, std::uint32_t from, std::uint32_t to)
        : x_(x), ratio_(static_cast<double>(to) / static_cast<double>(from)),
          cutoff_(std::min(ratio_, 1.0) * 0.95), half_(32.0 / cutoff_),
          table_(kernel_table(cutoff_, half_)),
          out_len_(to_count(std::ceil(static_cast<double>(x.size()) * ratio_))),
          step_(static_cast<double>(from) / static_cast<double>(to)),
          last_index_(static_cast<double>(x.size() - 1)), exact_from_(2.0 * half_ + 2.0),
          halving_(from == 2 * to), len_(static_cast<std::int64_t>(x.size())) {
        cache_.reserve(8); // pointers into the cache stay valid
    }

    std::vector<float> run() {
        std::vector<float> y(out_len_);
        std::size_t i = 0;
        while (i < out_len_) {
            const Plan p = plan_of(i);
            if (halving_ && p.pw != nullptr && i + kLanes - 1 < out_len_ &&
                sixteen_lanes(i, p, y)) {
                i += kLanes;
                continue;
            }
            if (p.pw == nullptr) {
                y[i] = static_cast<float>(direct(p.c, p.lo, p.hi));
                ++i;
                continue;
            }
            if (i + 3 < out_len_ && four_lanes(i, p, y)) {
                i += 4;
                continue;
            }
            const double* w = p.pw->w.data() + p.j0;
            const float* xs = x_.data() + p.k0;
            double acc = 0.0;
            for (std::int64_t t = 0; t < p.taps; ++t)
                acc += static_cast<double>(xs[t]) * w[t];
            y[i] = static_cast<float>(acc);
            ++i;
        }
        return y;
    }

private:
    // Halving the rate (step 2, the most common call) runs sixteen outputs side by side: output
    // i + 1 reads the input two samples after output i, so with the even and odd samples in
    // separate arrays two neighbouring outputs read neighbouring values. Each output still keeps
    // its own sum in ascending tap order.
    static constexpr std::size_t kLanes = 16;
    // The parity arrays cover a window of the input that moves along with the outputs, so they
    // stay small and warm in the cache.
    static constexpr std::int64_t kWindow = 8192; // samples of each parity

    double direct(double c, double lo, double hi) const {
        double acc = 0.0;
        if (lo <= hi) {
            const auto k0 = static_cast<std::size_t>(lo), k1 = static_cast<std::size_t>(hi);
            for (std::size_t k = k0; k <= k1; ++k)
                acc += static_cast<double>(x_[k]) *
                       kernel_at(table_, std::abs(c - static_cast<double>(k)));
        }
        return acc;
    }

    Plan plan_of(std::size_t i) {
        Plan p;
        p.c = static_cast<double>(i) * step_;
        p.lo = std::max(std::ceil(p.c - half_), 0.0);
        p.hi = std::min(std::floor(p.c + half_), last_index_);
        if (p.c < exact_from_ || !(p.lo <= p.hi) || p.hi - p.lo > 4.0 * half_) return p;
        const double F = std::floor(p.c);
        const double phase = p.c - F;
        const auto bits = std::bit_cast<std::uint64_t>(phase);
        const PhaseWeights* pw = nullptr;
        for (const auto& e : cache_)
            if (e.phase_bits == bits) {
                pw = &e;
                break;
            }
        if (pw == nullptr) {
            if (cache_.size() >= 8) return p;
            PhaseWeights e;
            e.phase_bits = bits;
            e.first = static_cast<std::int64_t>(std::ceil(phase - half_) - 1.0);
            const auto count = static_cast<std::size_t>(2.0 * half_) + 4;
            e.w.resize(count);
            for (std::size_t j = 0; j < count; ++j) {
                const double off = static_cast<double>(e.first + static_cast<std::int64_t>(j));
                e.w[j] = kernel_at(table_, std::abs(phase - off));
            }
            cache_.push_back(std::move(e));
            pw = &cache_.back();
        }
        const auto base = static_cast<std::int64_t>(F);
        const auto k0 = static_cast<std::int64_t>(p.lo), k1 = static_cast<std::int64_t>(p.hi);
        const std::int64_t j0 = k0 - base - pw->first;
        const std::int64_t j1 = k1 - base - pw->first;
        if (j0 < 0 || j1 >= static_cast<std::int64_t>(pw->w.size())) return p;
        p.pw = pw;
        p.k0 = k0;
        p.j0 = j0;
        p.taps = k1 - k0 + 1;
        return p;
    }

    void cover(std::int64_t k_first, std::int64_t k_last) {
        if (window_start_ >= 0 && k_first >= window_start_ && k_last < window_start_ + 2 * kWindow)
            return;
        window_start_ = k_first - k_first % 2;
        even_.assign(kWindow, 0.0);
        odd_.assign(kWindow, 0.0);
        for (std::int64_t q = 0; q < kWindow; ++q) {
            const std::int64_t e = window_start_ + 2 * q;
            if (e < len_)
                even_[static_cast<std::size_t>(q)] =
                    static_cast<double>(x_[static_cast<std::size_t>(e)]);
            if (e + 1 < len_)
                odd_[static_cast<std::size_t>(q)] =
                    static_cast<double>(x_[static_cast<std::size_t>(e + 1)]);
        }
    }

    // Outputs i to i + 15 at once, when they share their weights and read inputs two apart.
    bool sixteen_lanes(std::size_t i, const Plan& p, std::vector<float>& y) {
        const Plan q = plan_of(i + kLanes - 1);
        if (!(q.pw == p.pw && q.j0 == p.j0 && q.taps == p.taps &&
              q.k0 == p.k0 + 2 * static_cast<std::int64_t>(kLanes - 1)))
            return false;
        using V2 = double __attribute__((vector_size(16)));
        V2 a0{0, 0}, a1{0, 0}, a2{0, 0}, a3{0, 0}, a4{0, 0}, a5{0, 0}, a6{0, 0}, a7{0, 0};
        const double* w = p.pw->w.data() + p.j0;
        // Tap t reads the array of k0 + t's parity; the two arrays alternate.
        cover(p.k0, q.k0 + p.taps - 1);
        const std::int64_t rel = p.k0 - window_start_;
        const double* first = (rel % 2 == 0 ? even_.data() : odd_.data()) + rel / 2;
        const double* second = (rel % 2 == 0 ? odd_.data() : even_.data()) + rel / 2;
        if (rel % 2 != 0) ++second; // (rel + 1) / 2 for odd rel
        auto step_at = [&](const double* base, double wt) {
            V2 v0, v1, v2, v3, v4, v5, v6, v7;
            __builtin_memcpy(&v0, base, 16);
            __builtin_memcpy(&v1, base + 2, 16);
            __builtin_memcpy(&v2, base + 4, 16);
            __builtin_memcpy(&v3, base + 6, 16);
            __builtin_memcpy(&v4, base + 8, 16);
            __builtin_memcpy(&v5, base + 10, 16);
            __builtin_memcpy(&v6, base + 12, 16);
            __builtin_memcpy(&v7, base + 14, 16);
            a0 += v0 * wt;
            a1 += v1 * wt;
            a2 += v2 * wt;
            a3 += v3 * wt;
            a4 += v4 * wt;
            a5 += v5 * wt;
            a6 += v6 * wt;
            a7 += v7 * wt;
        };
        std::int64_t t = 0;
        for (; t + 1 < p.taps; t += 2) {
            step_at(first + t / 2, w[t]);
            step_at(second + t / 2, w[t + 1]);
        }
        if (t < p.taps) step_at(first + t / 2, w[t]);
        const V2 acc[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
        for (std::size_t r = 0; r < kLanes / 2; ++r) {
            y[i + 2 * r] = static_cast<float>(acc[r][0]);
            y[i + 2 * r + 1] = static_cast<float>(acc[r][1]);
        }
        return true;
    }

    // Four outputs that share weights and tap count run side by side: each keeps its own
    // ascending sum, only the independent chains overlap.
    bool four_lanes(std::size_t i, const Plan& p, std::vector<float>& y) {
        const Plan q1 = plan_of(i + 1), q2 = plan_of(i + 2), q3 = plan_of(i + 3);
        const bool same = q1.pw == p.pw && q2.pw == p.pw && q3.pw == p.pw && q1.j0 == p.j0 &&
                          q2.j0 == p.j0 && q3.j0 == p.j0 && q1.taps == p.taps &&
                          q2.taps == p.taps && q3.taps == p.taps;
        if (!same) return false;
        const double* w = p.pw->w.data() + p.j0;
        const float* x0 = x_.data() + p.k0;
        const float* x1 = x_.data() + q1.k0;
        const float* x2 = x_.data() + q2.k0;
        const float* x3 = x_.data() + q3.k0;
        // Lane r is output i + r; the vector product and sum round like the scalar ones.
        using V4 = double __attribute__((vector_size(32)));
        V4 acc{0.0, 0.0, 0.0, 0.0};
        for (std::int64_t t = 0; t < p.taps; ++t) {
            const V4 xv{static_cast<double>(x0[t]), static_cast<double>(x1[t]),
                        static_cast<double>(x2[t]), static_cast<double>(x3[t])};
            acc += xv * w[t];
        }
        y[i] = static_cast<float>(acc[0]);
        y[i + 1] = static_cast<float>(acc[1]);
        y[i + 2] = static_cast<float>(acc[2]);
        y[i + 3] = static_cast<float>(acc[3]);
        return true;
    }

    std::span<const float> x_;
    double ratio_;
    double cutoff_;
    double half_;
    std::vector<double> table_;
    std::size_t out_len_;
    double step_;
    double last_index_;
    double exact_from_;
    bool halving_;
    std::int64_t len_;
    std::vector<PhaseWeights> cache_;
    std::vector<double> even_, odd_;
    std::int64_t window_start_ = -1; // an even input index
};

} // namespace

std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
    if (from == to || x.empty()) return {x.begin(), x.end()};
    return Resampler(x, from, to).run();
}

} // namespace quarn_analysis::resample
