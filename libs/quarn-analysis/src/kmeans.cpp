#include "quarn_analysis/kmeans.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quarn_analysis::kmeans {
namespace {

void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

using Rows = std::vector<std::vector<double>>;

double sqdist(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (std::size_t f = 0; f < n; ++f)
        s += (a[f] - b[f]) * (a[f] - b[f]);
    return s;
}

std::vector<std::uint32_t> assign(const Rows& rows, const Rows& centres) {
    std::vector<std::uint32_t> labels(rows.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
        double best = std::numeric_limits<double>::infinity();
        std::uint32_t bi = 0;
        for (std::size_t c = 0; c < centres.size(); ++c) {
            const double d = sqdist(rows[j], centres[c]);
            if (d < best) {
                best = d;
                bi = static_cast<std::uint32_t>(c);
            }
        }
        labels[j] = bi;
    }
    return labels;
}

} // namespace

ChaCha8::ChaCha8(std::uint64_t seed) {
    std::uint64_t s = seed;
    std::array<std::uint32_t, 8> key{};
    for (auto& word : key) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const auto rot = static_cast<int>(s >> 59);
        word = std::rotr(xorshifted, rot);
    }
    state_ = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
              key[4],     key[5],     key[6],     key[7],     0,      0,      0,      0};
}

std::array<std::uint32_t, 16> ChaCha8::block(const std::array<std::uint32_t, 16>& state,
                                             int double_rounds) {
    auto x = state;
    for (int i = 0; i < double_rounds; ++i) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i)
        x[i] += state[i];
    return x;
}

void ChaCha8::refill() {
    block_ = block(state_, 4);
    if (++state_[12] == 0) ++state_[13];
    pos_ = 0;
}

std::uint32_t ChaCha8::next_u32() {
    if (pos_ >= 16) refill();
    return block_[pos_++];
}

std::uint64_t ChaCha8::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

double ChaCha8::uniform() {
    return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

namespace {

// The refinement's tolerance: a ten-thousandth of the features' mean variance.
double tolerance(const Rows& rows) {
    const std::size_t n = rows.size();
    const std::size_t e = rows[0].size();
    double var_sum = 0.0;
    for (std::size_t f = 0; f < e; ++f) {
        double mean = 0.0;
        for (const auto& r : rows)
            mean += r[f];
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (const auto& r : rows)
            var += (r[f] - mean) * (r[f] - mean);
        var_sum += var / static_cast<double>(n);
    }
    return (var_sum / static_cast<double>(std::max<std::size_t>(e, 1))) * 0.0001;
}

// k-means++ seeding, greedy: `kk` centres taken from the rows, each the best of `local`
// candidates drawn in proportion to the squared distance from the centres so far.
Rows seed_centres(const Rows& rows, std::size_t kk, std::size_t local, ChaCha8& rng) {
    const std::size_t n = rows.size();
    Rows centres;
    const std::size_t first = std::min(
        n - 1, static_cast<std::size_t>(std::floor(rng.uniform() * static_cast<double>(n))));
    centres.push_back(rows[first]);
    std::vector<double> closest(n);
    for (std::size_t j = 0; j < n; ++j)
        closest[j] = sqdist(rows[j], centres[0]);
    std::vector<double> trial_list(n), kept_list(n);
    while (centres.size() < kk) {
        double pot = 0.0;
        for (double v : closest)
            pot += v;
        std::size_t kept = 0;
        double kept_pot = 0.0;
        for (std::size_t c = 0; c < local; ++c) {
            const double target = rng.uniform() * pot;
            std::size_t cand = n - 1;
            double run = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                run += closest[j];
                if (run > target) {
                    cand = j;
                    break;
                }
            }
            double p = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double d = sqdist(rows[j], rows[cand]);
                trial_list[j] = std::isnan(closest[j]) ? d : std::min(closest[j], d);
                p += trial_list[j];
            }
            if (c == 0 || p < kept_pot) {
                kept = cand;
                kept_pot = p;
                kept_list = trial_list;
            }
        }
        centres.push_back(rows[kept]);
        closest = kept_list;
    }
    return centres;
}

// Lloyd's iterations on the centres, at most 300: until the labels stay or the centres move
// less than `tol`. An empty cluster's centre moves to the row farthest from it.
void refine(const Rows& rows, Rows& centres, double tol) {
    const std::size_t n = rows.size();
    const std::size_t e = rows[0].size();
    auto labels = assign(rows, centres);
    for (int it = 0; it < 300; ++it) {
        Rows sums(centres.size(), std::vector<double>(e, 0.0));
        std::vector<std::size_t> counts(centres.size(), 0);
        for (std::size_t j = 0; j < n; ++j) {
            auto& s = sums[labels[j]];
            const std::size_t m = std::min(rows[j].size(), e);
            for (std::size_t f = 0; f < m; ++f)
                s[f] += rows[j][f];
            ++counts[labels[j]];
        }
        Rows next(centres.size());
        for (std::size_t c = 0; c < centres.size(); ++c) {
            if (counts[c] > 0) {
                next[c] = sums[c];
                for (double& v : next[c])
                    v /= static_cast<double>(counts[c]);
            } else {
                std::size_t far = 0;
                double far_d = -std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < n; ++j) {
                    const double d = sqdist(rows[j], centres[c]);
                    if (d > far_d) {
                        far_d = d;
                        far = j;
                    }
                }
                next[c] = rows[far];
            }
        }
        double shift = 0.0;
        for (std::size_t c = 0; c < centres.size(); ++c)
            shift += sqdist(centres[c], next[c]);
        centres = std::move(next);
        auto new_labels = assign(rows, centres);
        if (new_labels == labels || tol >= shift) {
            labels = std::move(new_labels);
            break;
        }
        labels = std::move(new_labels);
    }
}

} // namespace

std::vector<std::uint32_t> kmeans(const Rows& rows, std::size_t k, std::size_t trials) {
    const std::size_t n = rows.size();
    if (n == 0 || k == 0) return {};
    const std::size_t kk = std::min(k, n);
    trials = std::max<std::size_t>(trials, 1);
    const std::size_t local =
        2 + static_cast<std::size_t>(std::floor(std::log(static_cast<double>(kk))));
    const double tol = tolerance(rows);
    ChaCha8 rng(0);

    std::vector<std::uint32_t> best_labels;
    double best_inertia = 0.0;
    for (std::size_t trial = 0; trial < trials; ++trial) {
        Rows centres = seed_centres(rows, kk, local, rng);
        refine(rows, centres, tol);
        const auto labels = assign(rows, centres);
        double inertia = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            inertia += sqdist(rows[j], centres[labels[j]]);
        if (trial == 0 || inertia < best_inertia) {
            best_inertia = inertia;
            best_labels = labels;
        }
    }
    return best_labels;
}

} // namespace quarn_analysis::kmeans
