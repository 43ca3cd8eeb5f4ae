#include "quarn_analysis/laplacian.hpp"

#include "quarn_analysis/total_order.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_analysis::laplacian {

double median(std::vector<double> values) {
    return order::median_in_place(values);
}

std::vector<double> path_weights(std::span<const std::array<double, 13>> m) {
    if (m.size() < 2) return {};
    std::vector<double> d(m.size() - 1);
    for (std::size_t i = 0; i + 1 < m.size(); ++i) {
        double s = 0.0;
        for (std::size_t c = 0; c < 13; ++c)
            s += (m[i + 1][c] - m[i][c]) * (m[i + 1][c] - m[i][c]);
        d[i] = std::sqrt(s);
    }
    const double sigma = median(d) + 1e-9;
    for (double& v : d)
        v = std::exp(-v / sigma);
    return d;
}

Matrix balanced_graph(const Matrix& R, std::span<const double> w) {
    const std::size_t n = R.size();
    double r = 0.0;
    for (const auto& row : R)
        for (double v : row)
            r += v;
    double ws = 0.0;
    for (double v : w)
        ws += v;
    const double s = 2.0 * ws;
    const double dn = static_cast<double>(n);
    const double mu = (s / dn) / std::max(r / dn + s / dn, 1e-9);
    Matrix A = R;
    for (auto& row : A)
        for (double& v : row)
            v = mu * v;
    for (std::size_t i = 0; i + 1 < n && i < w.size(); ++i) {
        A[i][i + 1] += (1.0 - mu) * w[i];
        A[i + 1][i] += (1.0 - mu) * w[i];
    }
    return A;
}

Matrix normalized_laplacian(const Matrix& A) {
    const std::size_t n = A.size();
    std::vector<double> deg(n), g(n);
    for (std::size_t i = 0; i < n; ++i) {
        double d = 0.0;
        for (double v : A[i])
            d += v;
        deg[i] = d;
        g[i] = 1.0 / std::sqrt(std::max(d, 1e-9));
    }
    Matrix L(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            L[i][j] = i == j ? (deg[i] - A[i][i]) * g[i] * g[j] : -A[i][j] * g[i] * g[j];
    return L;
}

namespace {

// (T - shift) x = b in place for the symmetric tridiagonal T (diagonal d, off-diagonal e), by
// Gaussian elimination with row interchanges. A pivot smaller than `tiny` becomes `tiny` (its
// sign kept): near an eigenvalue the matrix is nearly singular on purpose, and the solution grows
// along its eigenvector, but by no more than about 1 / tiny.
class ShiftedTridiagonal {
public:
    ShiftedTridiagonal(const Eigen::VectorXd& d, const Eigen::VectorXd& e, double shift,
                       double tiny)
        : n_(static_cast<std::size_t>(d.size())), dd_(n_), du_(n_), du2_(n_), dl_(n_),
          swapped_(n_, false) {
        for (std::size_t i = 0; i < n_; ++i) {
            dd_[i] = d(static_cast<Eigen::Index>(i)) - shift;
            if (i + 1 < n_) du_[i] = dl_[i] = e(static_cast<Eigen::Index>(i));
        }
        for (std::size_t i = 0; i + 1 < n_; ++i) {
            if (std::abs(dd_[i]) >= std::abs(dl_[i])) {
                dd_[i] = at_least(dd_[i], tiny);
                const double f = dl_[i] / dd_[i];
                dl_[i] = f;
                dd_[i + 1] -= f * du_[i];
                du2_[i] = 0.0;
            } else {
                const double f = dd_[i] / dl_[i];
                dd_[i] = dl_[i];
                dl_[i] = f;
                const double t = du_[i];
                du_[i] = dd_[i + 1];
                dd_[i + 1] = t - f * dd_[i + 1];
                if (i + 2 < n_) {
                    du2_[i] = du_[i + 1];
                    du_[i + 1] = -f * du_[i + 1];
                }
                swapped_[i] = true;
            }
        }
        if (n_ > 0) dd_[n_ - 1] = at_least(dd_[n_ - 1], tiny);
    }

    void solve(std::vector<double>& b) const {
        for (std::size_t i = 0; i + 1 < n_; ++i) {
            if (swapped_[i]) std::swap(b[i], b[i + 1]);
            b[i + 1] -= dl_[i] * b[i];
        }
        for (std::size_t j = n_; j-- > 0;) {
            double v = b[j];
            if (j + 1 < n_) v -= du_[j] * b[j + 1];
            if (j + 2 < n_) v -= du2_[j] * b[j + 2];
            b[j] = v / dd_[j];
        }
    }

private:
    static double at_least(double pivot, double tiny) {
        if (std::abs(pivot) >= tiny) return pivot;
        return pivot < 0.0 ? -tiny : tiny;
    }

    std::size_t n_;
    std::vector<double> dd_, du_, du2_, dl_;
    std::vector<bool> swapped_;
};

double norm_of(const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x)
        s += v * v;
    return std::sqrt(s);
}

} // namespace

namespace detail {

// Only the k smallest eigenvectors are wanted, where a full solve finds all n (its rotations over
// the whole n x n basis were most of the segmentation's time). So: the tridiagonal form, its
// eigenvalues alone, inverse iteration for the k wanted vectors of the tridiagonal matrix (each
// kept orthogonal to the earlier ones of nearly the same eigenvalue, so a cluster gives a basis
// of its space), and those k vectors carried back through the reduction's reflections.
std::optional<Matrix> smallest_eigenvectors(const Matrix& L, std::size_t k) {
    const std::size_t n = L.size();
    if (k > n) return std::nullopt;
    const auto N = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd m(N, N);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double v = L[i][j];
            if (!std::isfinite(v)) return std::nullopt;
            m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
        }
    Matrix rows(n, std::vector<double>(k));
    if (n == 0 || k == 0) return rows;
    if (n == 1) {
        rows[0][0] = 1.0;
        return rows;
    }
    Eigen::Tridiagonalization<Eigen::MatrixXd> tri(m);
    const Eigen::VectorXd d = tri.diagonal();
    const Eigen::VectorXd e = tri.subDiagonal();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values;
    values.computeFromTridiagonal(d, e, Eigen::EigenvaluesOnly);
    if (values.info() != Eigen::Success) return std::nullopt;
    const Eigen::VectorXd& lambda = values.eigenvalues(); // ascending
    double scale = 0.0; // the largest absolute row sum of the tridiagonal matrix
    for (std::size_t i = 0; i < n; ++i) {
        double r = std::abs(d(static_cast<Eigen::Index>(i)));
        if (i > 0) r += std::abs(e(static_cast<Eigen::Index>(i - 1)));
        if (i + 1 < n) r += std::abs(e(static_cast<Eigen::Index>(i)));
        scale = std::max(scale, r);
    }
    if (!std::isfinite(scale)) return std::nullopt;
    const double eps = std::numeric_limits<double>::epsilon();
    const double tiny = std::max(scale, 1.0) * eps;
    const double cluster = 1e-3 * scale;
    Eigen::MatrixXd V(N, static_cast<Eigen::Index>(k));
    std::vector<double> x(n);
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    for (std::size_t c = 0; c < k; ++c) {
        const double lc = lambda(static_cast<Eigen::Index>(c));
        const ShiftedTridiagonal shifted(d, e, lc, tiny);
        for (double& v : x) { // a fixed start with a share of every eigenvector
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            v = static_cast<double>(seed >> 11) * 0x1.0p-53 - 0.5;
        }
        std::size_t first = c; // the earlier vectors of this eigenvalue's cluster
        while (first > 0 && lc - lambda(static_cast<Eigen::Index>(first - 1)) <= cluster)
            --first;
        for (int it = 0; it < 4; ++it) {
            shifted.solve(x);
            for (std::size_t j = first; j < c; ++j) {
                double dot = 0.0;
                for (std::size_t i = 0; i < n; ++i)
                    dot += V(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * x[i];
                for (std::size_t i = 0; i < n; ++i)
                    x[i] -= dot * V(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            }
            const double len = norm_of(x);
            if (!(len > 0.0) || !std::isfinite(len)) return std::nullopt;
            for (double& v : x)
                v /= len;
        }
        for (std::size_t i = 0; i < n; ++i)
            V(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = x[i];
    }
    const Eigen::MatrixXd U = tri.matrixQ() * V;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < k; ++c) {
            const double v = U(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
            if (!std::isfinite(v)) return std::nullopt;
            rows[i][c] = v;
        }
    return rows;
}

} // namespace detail

std::optional<Matrix> embedding(const Matrix& L, std::size_t k) {
    auto found = detail::smallest_eigenvectors(L, k);
    if (!found) return std::nullopt;
    Matrix rows = std::move(*found);
    for (auto& row : rows) {
        const double len = norm_of(row);
        if (len >= 2.2250738585072014e-308)
            for (double& v : row)
                v /= len;
    }
    return rows;
}

} // namespace quarn_analysis::laplacian
