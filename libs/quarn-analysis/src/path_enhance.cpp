#include "quarn_analysis/path_enhance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>

namespace quarn_analysis::path_enhance {
namespace {

double bspline5(double t) {
    constexpr double b[7] = {1, 6, 15, 20, 15, 6, 1};
    double s = 0.0;
    for (int k = 0; k <= 6; ++k) {
        const double x = std::max(0.0, t + 3.0 - k);
        s += ((k % 2 == 0) ? 1.0 : -1.0) * b[k] * x * x * x * x * x;
    }
    return s / 120.0;
}

std::int64_t mirror(std::int64_t x, std::int64_t m) {
    if (m == 1) return 0;
    const std::int64_t period = 2 * m - 2;
    std::int64_t r = (x < 0 ? -x : x) % period;
    if (r >= m) r = period - r;
    return r;
}

double extent(double a, double b, double c, double d) {
    const double hi = std::max({a, b, c, d}), lo = std::min({a, b, c, d});
    return std::trunc(hi - lo + 0.5);
}

} // namespace

Matrix diagonal_filter(std::size_t m, double slope) {
    std::vector<double> w(m);
    for (std::size_t i = 0; i < m; ++i)
        w[i] = m == 1 ? 1.0
                      : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(m - 1));
    const double angle = std::atan(slope);
    Matrix K;
    if (std::abs(angle - std::numbers::pi / 4.0) <= 7.863981633974484e-6) {
        K.assign(m, std::vector<double>(m, 0.0));
        for (std::size_t i = 0; i < m; ++i)
            K[i][i] = w[i];
    } else {
        const double theta = (45.0 - angle * 180.0 / std::numbers::pi) * 0.017453292519943295;
        const double c = std::cos(theta), s = std::sin(theta);
        const double dm = static_cast<double>(m);
        const auto rows = static_cast<std::size_t>(extent(0.0, s * dm, c * dm, (c + s) * dm));
        const auto cols = static_cast<std::size_t>(extent(0.0, c * dm, -s * dm, (c - s) * dm));
        const double cr = (static_cast<double>(rows) - 1.0) / 2.0;
        const double cc = (static_cast<double>(cols) - 1.0) / 2.0;
        const double ci = (dm - 1.0) / 2.0;
        const auto mi = static_cast<std::int64_t>(m);
        K.assign(rows, std::vector<double>(cols, 0.0));
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t q = 0; q < cols; ++q) {
                const double dr = static_cast<double>(r) - cr, dq = static_cast<double>(q) - cc;
                const double y = c * dr + s * dq + ci;
                const double x = -s * dr + c * dq + ci;
                if (y < 0.0 || y > dm - 1.0 || x < 0.0 || x > dm - 1.0) continue;
                const auto fy = static_cast<std::int64_t>(std::floor(y));
                const auto fx = static_cast<std::int64_t>(std::floor(x));
                double sum = 0.0;
                for (std::int64_t J = fy - 2; J <= fy + 3; ++J) {
                    const double by = bspline5(y - static_cast<double>(J));
                    const std::int64_t mj = mirror(J, mi);
                    for (std::int64_t W = fx - 2; W <= fx + 3; ++W) {
                        if (mirror(W, mi) != mj) continue;
                        sum += by * bspline5(x - static_cast<double>(W)) *
                               w[static_cast<std::size_t>(mj)];
                    }
                }
                K[r][q] = sum;
            }
    }
    double total = 0.0;
    for (auto& row : K)
        for (double& v : row) {
            if (v < 0.0) v = 0.0;
            total += v;
        }
    for (auto& row : K)
        for (double& v : row)
            v /= total;
    return K;
}

// The positions i in [0, n) with r(i + d) = u.
static void preimages(std::size_t u, std::int64_t d, std::size_t n, std::vector<std::size_t>& out) {
    out.clear();
    const auto N = static_cast<std::int64_t>(n);
    const std::int64_t lo = d, hi = N - 1 + d; // the range of i + d
    const std::int64_t span = (std::abs(d) / (2 * N)) + 2;
    const auto U = static_cast<std::int64_t>(u);
    for (std::int64_t t = -span; t <= span; ++t)
        for (std::int64_t x : {U + 2 * N * t, -1 - U + 2 * N * t})
            if (x >= lo && x <= hi) {
                const auto i = static_cast<std::size_t>(x - d);
                if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
            }
}

namespace {

// The preimages of every position u for every shift d in [d_lo, d_hi], listed once: the border
// cells of every kernel entry ask for them again and again.
class PreimageTable {
public:
    PreimageTable(std::int64_t d_lo, std::int64_t d_hi, std::size_t n) : d_lo_(d_lo), n_(n) {
        std::vector<std::size_t> one;
        for (std::int64_t d = d_lo; d <= d_hi; ++d)
            for (std::size_t u = 0; u < n; ++u) {
                preimages(u, d, n, one);
                starts_.push_back(flat_.size());
                flat_.insert(flat_.end(), one.begin(), one.end());
            }
        starts_.push_back(flat_.size());
    }

    std::span<const std::size_t> of(std::size_t u, std::int64_t d) const {
        const auto at = static_cast<std::size_t>(d - d_lo_) * n_ + u;
        return std::span(flat_).subspan(starts_[at], starts_[at + 1] - starts_[at]);
    }

private:
    std::int64_t d_lo_;
    std::size_t n_;
    std::vector<std::size_t> starts_, flat_;
};

} // namespace

Matrix path_enhance(Matrix R, std::size_t m) {
    const std::size_t n = R.size();
    if (n == 0) return R;
    // Most of a nearest-neighbour affinity is zero: work from the non-zero cells (NaN included),
    // listed row by row, and scatter each through the kernel's non-zero weights. The matrix
    // itself goes once they are listed, before the responses take as much room again.
    struct Cell {
        std::size_t i, j;
        double v;
    };
    std::vector<Cell> cells;
    std::vector<std::size_t> row_start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        row_start[i] = cells.size();
        for (std::size_t j = 0; j < n; ++j)
            if (R[i][j] != 0.0) cells.push_back({i, j, R[i][j]});
    }
    row_start[n] = cells.size();
    Matrix().swap(R);
    Matrix S(n, std::vector<double>(n, -std::numeric_limits<double>::infinity()));

    struct Kernel {
        Matrix k;
        std::size_t p;
        std::int64_t o;
        PreimageTable pre;
    };
    std::vector<Kernel> kernels;
    for (int l = 0; l < 7; ++l) {
        const double slope = std::pow(2.0, static_cast<double>(l) / 3.0 - 1.0);
        auto K = diagonal_filter(m, slope);
        const std::size_t p = K.size();
        const auto o = static_cast<std::int64_t>(p / 2);
        std::size_t width = 0;
        for (const auto& row : K)
            width = std::max(width, row.size());
        // The shifts o - a and o - b of every entry.
        const std::int64_t d_lo = o - static_cast<std::int64_t>(std::max(p, width)) + 1;
        PreimageTable pre(std::min<std::int64_t>(d_lo, o), o, n);
        kernels.push_back({std::move(K), p, o, std::move(pre)});
    }

    // The responses are found for a band of rows at a time, so the cells written stay in cache
    // (over the whole matrix the scatter missed it on nearly every add). Each cell of a band gets
    // its contributions in the same order as over the whole matrix: kernel entry by entry, each
    // entry's cells row by row.
    constexpr std::size_t kBand = 32;
    std::vector<double> F(kBand * n);
    for (std::size_t lo = 0; lo < n; lo += kBand) {
        const std::size_t hi = std::min(n, lo + kBand);
        for (const auto& kernel : kernels) {
            const auto& K = kernel.k;
            const std::size_t p = kernel.p;
            const std::int64_t o = kernel.o;
            // Rows within p of an edge reach the band through the reflection; far from both
            // edges a cell reaches only the row it is shifted to.
            const std::size_t edge_lo = std::min(p, n);
            const std::size_t edge_hi = std::max(edge_lo, n > p ? n - p : 0);
            // The reflected preimages of an edge row lie within 2p + 1 of its edge.
            const bool far = n >= 2 * p + 2;
            const bool low_edge = !far || lo < 2 * p + 2;
            const bool high_edge = !far || hi + 2 * p + 2 > n;
            std::fill(F.begin(), F.begin() + static_cast<std::ptrdiff_t>((hi - lo) * n), 0.0);
            for (std::size_t a = 0; a < p; ++a)
                for (std::size_t b = 0; b < K[a].size(); ++b) {
                    const double k = K[a][b];
                    if (k == 0.0) continue;
                    const std::int64_t da = o - static_cast<std::int64_t>(a);
                    const std::int64_t db = o - static_cast<std::int64_t>(b);
                    // F[i][j] += k * R[r(i + da)][r(j + db)].
                    auto scatter = [&](std::size_t from, std::size_t to) {
                        for (std::size_t q = row_start[from]; q < row_start[to]; ++q) {
                            const Cell& c = cells[q];
                            const bool edge_row = c.i < edge_lo || c.i >= edge_hi;
                            if (!edge_row && c.j >= p && c.j + p < n) {
                                F[(static_cast<std::size_t>(static_cast<std::int64_t>(c.i) - da) -
                                   lo) *
                                      n +
                                  static_cast<std::size_t>(static_cast<std::int64_t>(c.j) - db)] +=
                                    k * c.v;
                                continue;
                            }
                            for (std::size_t i : kernel.pre.of(c.i, da)) {
                                if (i < lo || i >= hi) continue;
                                for (std::size_t j : kernel.pre.of(c.j, db))
                                    F[(i - lo) * n + j] += k * c.v;
                            }
                        }
                    };
                    if (low_edge) scatter(0, edge_lo);
                    const std::int64_t mid_lo = std::max<std::int64_t>(
                        static_cast<std::int64_t>(lo) + da, static_cast<std::int64_t>(edge_lo));
                    const std::int64_t mid_hi = std::min<std::int64_t>(
                        static_cast<std::int64_t>(hi) + da, static_cast<std::int64_t>(edge_hi));
                    if (mid_lo < mid_hi)
                        scatter(static_cast<std::size_t>(mid_lo), static_cast<std::size_t>(mid_hi));
                    if (high_edge) scatter(edge_hi, n);
                }
            for (std::size_t i = lo; i < hi; ++i) {
                const double* f = &F[(i - lo) * n];
                auto& row = S[i];
                for (std::size_t j = 0; j < n; ++j)
                    if (std::isnan(row[j]) || f[j] > row[j]) row[j] = f[j];
            }
        }
    }
    for (auto& row : S)
        for (double& v : row)
            if (!(v > 0.0)) v = 0.0;
    return S;
}

} // namespace quarn_analysis::path_enhance
