#include "quarn_analysis/resample.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_storage/huge_pages.hpp"
#include "resample_lanes.hpp"
#include "resample_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quarn_analysis::resample {
namespace {

using round::to_count;
using V4 = double __attribute__((vector_size(32)));

// Tap weights of one output sample, by the phase of its position: for c >= the kernel width,
// c - k is exactly phase - (k - floor(c)), so outputs of equal phase share their weights bit for
// bit. Integer and half-integer steps (44100 <-> 22050 and the constant-Q halvings) have one or
// two phases; other ratios fall back to evaluating the table per tap.
struct PhaseWeights {
    std::uint64_t phase_bits = 0;
    std::int64_t first = 0; // first tap relative to floor(c)
    std::vector<double> w;
};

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
          table_(shared_kernel_table(cutoff_, half_)),
          out_len_(to_count(std::ceil(static_cast<double>(x.size()) * ratio_))),
          step_(static_cast<double>(from) / static_cast<double>(to)),
          last_index_(static_cast<double>(x.size() - 1)), exact_from_(2.0 * half_ + 2.0),
          halving_(from == 2 * to), len_(static_cast<std::int64_t>(x.size())) {
        cache_.reserve(8); // pointers into the cache stay valid
    }

    std::vector<float> run() {
        std::vector<float> y;
        // A track's worth of output (some 20 MB at 22050 Hz for four minutes) on huge pages.
        y.reserve(out_len_);
        quarn_storage::memory::prefer_huge_pages(y.data(), out_len_ * sizeof(float));
        y.resize(out_len_);
        std::size_t i = 0;
        while (i < out_len_) {
            const Plan p = plan_of(i);
            if (halving_ && p.pw != nullptr && i + lanes_.outputs - 1 < out_len_ &&
                halving_block(i, p, y)) {
                i += lanes_.outputs;
                continue;
            }
            if (p.pw == nullptr) {
                if (direct_.outputs != 0) {
                    i += direct_block(i, y);
                    continue;
                }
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
    // Halving the rate (step 2, the most common call) runs a block of outputs side by side: output
    // i + 1 reads the input two samples after output i, so with the even and odd samples in
    // separate arrays two neighbouring outputs read neighbouring values. Each output still keeps
    // its own sum in ascending tap order.
    // The parity arrays cover a window of the input that moves along with the outputs, so they
    // stay small and warm in the cache.
    static constexpr std::int64_t kWindow = 8192; // samples of each parity

    double direct(double c, double lo, double hi) const {
        double acc = 0.0;
        if (lo <= hi) {
            const auto k0 = static_cast<std::size_t>(lo), k1 = static_cast<std::size_t>(hi);
            for (std::size_t k = k0; k <= k1; ++k)
                acc += static_cast<double>(x_[k]) *
                       kernel_at(table_->values, std::abs(c - static_cast<double>(k)));
        }
        return acc;
    }

    // Up to the lanes' count of outputs from i by the table, side by side; returns how many.
    std::size_t direct_block(std::size_t i, std::vector<float>& y) {
        const std::size_t W = direct_.outputs, n = std::min(W, out_len_ - i);
        double c[8], lo[8], hi[8], acc[8];
        WideBlock b;
        b.k_first = std::numeric_limits<std::int64_t>::max();
        b.k_last = std::numeric_limits<std::int64_t>::min();
        b.all_from = 0;
        b.all_to = std::numeric_limits<std::int64_t>::max();
        for (std::size_t r = 0; r < W; ++r) {
            if (r < n) {
                c[r] = static_cast<double>(i + r) * step_;
                lo[r] = std::max(std::ceil(c[r] - half_), 0.0);
                hi[r] = std::min(std::floor(c[r] + half_), last_index_);
            } else { // past the end: an empty window
                c[r] = 0.0;
                lo[r] = 1.0;
                hi[r] = 0.0;
            }
            if (!(lo[r] <= hi[r])) {
                b.all_to = -1;
                continue;
            }
            const auto l = static_cast<std::int64_t>(lo[r]), h = static_cast<std::int64_t>(hi[r]);
            b.k_first = std::min(b.k_first, l);
            b.k_last = std::max(b.k_last, h);
            b.all_from = std::max(b.all_from, l);
            b.all_to = std::min(b.all_to, h);
        }
        if (b.k_first > b.k_last) { // no taps at all
            std::fill_n(y.begin() + static_cast<std::ptrdiff_t>(i), n, 0.0f);
            return n;
        }
        b.x = x_.data();
        b.pairs = table_->by_position.data() + KernelTable::kPad;
        b.columns = static_cast<std::int64_t>(table_->columns);
        b.c = c;
        b.lo = lo;
        b.hi = hi;
        // Room for a chunk past the last input; entries outside a lane's window keep whatever
        // they held, as the walk masks them out.
        b.stride = (b.k_last - b.k_first + 1 + 7) / 8 * 8 + 8;
        const auto need = static_cast<std::size_t>(b.stride) * W;
        if (weights_.size() < need) weights_.resize(need);
        b.lane_w = weights_.data();
        b.out = acc;
        direct_.fn(b);
        for (std::size_t r = 0; r < n; ++r)
            y[i + r] = static_cast<float>(acc[r]);
        return n;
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
                e.w[j] = kernel_at(table_->values, std::abs(phase - off));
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
        even_.resize(kWindow);
        odd_.resize(kWindow);
        // Pairs inside the signal first, without a test per sample; past its end, zeros.
        const std::int64_t pairs = std::clamp<std::int64_t>((len_ - window_start_) / 2, 0, kWindow);
        const float* x = x_.data() + window_start_;
        for (std::int64_t q = 0; q < pairs; ++q) {
            even_[static_cast<std::size_t>(q)] = static_cast<double>(x[2 * q]);
            odd_[static_cast<std::size_t>(q)] = static_cast<double>(x[2 * q + 1]);
        }
        for (std::int64_t q = pairs; q < kWindow; ++q) {
            const std::int64_t e = window_start_ + 2 * q;
            even_[static_cast<std::size_t>(q)] =
                e < len_ ? static_cast<double>(x_[static_cast<std::size_t>(e)]) : 0.0;
            odd_[static_cast<std::size_t>(q)] = 0.0;
        }
    }

    // A block of outputs from i at once, when they share their weights and read inputs two apart.
    bool halving_block(std::size_t i, const Plan& p, std::vector<float>& y) {
        const std::size_t L = lanes_.outputs;
        const Plan q = plan_of(i + L - 1);
        if (!(q.pw == p.pw && q.j0 == p.j0 && q.taps == p.taps &&
              q.k0 == p.k0 + 2 * static_cast<std::int64_t>(L - 1)))
            return false;
        const double* w = p.pw->w.data() + p.j0;
        // Tap t reads the array of k0 + t's parity; the two arrays alternate.
        cover(p.k0, q.k0 + p.taps - 1);
        const std::int64_t rel = p.k0 - window_start_;
        const double* first = (rel % 2 == 0 ? even_.data() : odd_.data()) + rel / 2;
        const double* second = (rel % 2 == 0 ? odd_.data() : even_.data()) + rel / 2;
        if (rel % 2 != 0) ++second; // (rel + 1) / 2 for odd rel
        double acc[64];
        lanes_.fn(first, second, w, p.taps, acc);
        for (std::size_t r = 0; r < L; ++r)
            y[i + r] = static_cast<float>(acc[r]);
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
    Table table_;
    std::size_t out_len_;
    double step_;
    double last_index_;
    double exact_from_;
    bool halving_;
    std::int64_t len_;
    std::vector<PhaseWeights> cache_;
    Lanes lanes_ = halving_lanes();
    DirectLanes direct_ = direct_lanes();
    std::vector<double> even_, odd_;
    std::vector<double> weights_;    // a block's weights, a row per lane
    std::int64_t window_start_ = -1; // an even input index
};

} // namespace

std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to) {
    if (from == to || x.empty()) return {x.begin(), x.end()};
    return Resampler(x, from, to).run();
}

} // namespace quarn_analysis::resample
