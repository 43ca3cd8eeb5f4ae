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

Matrix balanced_graph(Matrix A, std::span<const double> w) {
    const std::size_t n = A.size();
    double r = 0.0;
    for (const auto& row : A)
        for (double v : row)
            r += v;
    double ws = 0.0;
    for (double v : w)
        ws += v;
    const double s = 2.0 * ws;
    const double dn = static_cast<double>(n);
    const double mu = (s / dn) / std::max(r / dn + s / dn, 1e-9);
    // In place: over a long track's every beat the matrix is tens of megabytes.
    for (auto& row : A)
        for (double& v : row)
            v = mu * v;
    for (std::size_t i = 0; i + 1 < n && i < w.size(); ++i) {
        A[i][i + 1] += (1.0 - mu) * w[i];
        A[i + 1][i] += (1.0 - mu) * w[i];
    }
    return A;
}

Matrix normalized_laplacian(Matrix A) {
    const std::size_t n = A.size();
    std::vector<double> deg(n), g(n);
    for (std::size_t i = 0; i < n; ++i) {
        double d = 0.0;
        for (double v : A[i])
            d += v;
        deg[i] = d;
        g[i] = 1.0 / std::sqrt(std::max(d, 1e-9));
    }
    // In place: each entry of L is made from the same entry of A alone.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            A[i][j] = i == j ? (deg[i] - A[i][i]) * g[i] * g[j] : -A[i][j] * g[i] * g[j];
    return A;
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

namespace {

// The k smallest eigenvectors of the symmetric m (at least 2 x 2, k at most its rows) as the
// columns of an n x k matrix; nothing when a vector comes out empty or not finite. Only the k
// smallest are wanted, where a full solve finds all n (its rotations over the whole n x n basis
// were most of the segmentation's time). So: the tridiagonal form (in m's own storage), its
// eigenvalues alone, inverse iteration for the k wanted vectors of the tridiagonal matrix (each
// kept orthogonal to the earlier ones of nearly the same eigenvalue, so a cluster gives a basis
// of its space), and those k vectors carried back through the reduction's reflections.
std::optional<Eigen::MatrixXd> smallest_of(Eigen::MatrixXd m, std::size_t k) {
    const auto N = m.rows();
    const auto n = static_cast<std::size_t>(N);
    // The tridiagonal form in the matrix's own place (Tridiagonalization would copy it first): its
    // reflections stay below the subdiagonal, their factors in h.
    Eigen::VectorXd h(N - 1);
    Eigen::internal::tridiagonalization_inplace(m, h);
    const Eigen::VectorXd d = m.diagonal();
    const Eigen::VectorXd e = m.diagonal<-1>();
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
    Eigen::MatrixXd U = Eigen::HouseholderSequence<Eigen::MatrixXd, Eigen::VectorXd>(m, h)
                            .setLength(N - 1)
                            .setShift(1) *
                        V;
    if (!U.allFinite()) return std::nullopt;
    return U;
}

} // namespace

std::optional<Matrix> dense_smallest_eigenvectors(const Matrix& L, std::size_t k) {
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
    const auto found = smallest_of(std::move(m), k);
    if (!found) return std::nullopt;
    const Eigen::MatrixXd& U = *found;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < k; ++c) {
            const double v = U(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
            if (!std::isfinite(v)) return std::nullopt;
            rows[i][c] = v;
        }
    return rows;
}

namespace {

using Eigen::Index;

// A fixed pseudo-random stream in [-0.5, 0.5): the same start and the same fresh directions on
// every run and machine.
class Stream {
public:
    double next() {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed_ >> 11) * 0x1.0p-53 - 0.5;
    }

private:
    std::uint64_t seed_ = 0xD1B54A32D192ED03ULL;
};

// x minus its parts along the first `used` columns of Q and the columns of V before `c`, twice
// over (once leaves rounding's share of them); what was taken off along V's columns is added to
// `along`.
void orthogonalize(Eigen::Ref<Eigen::VectorXd> x, const Eigen::MatrixXd& Q, Index used,
                   const Eigen::MatrixXd& V, Index c, Eigen::Ref<Eigen::VectorXd> along) {
    for (int pass = 0; pass < 2; ++pass) {
        if (used > 0) {
            const Eigen::VectorXd h = Q.leftCols(used).transpose() * x;
            x.noalias() -= Q.leftCols(used) * h;
        }
        if (c > 0) {
            const Eigen::VectorXd h = V.leftCols(c).transpose() * x;
            x.noalias() -= V.leftCols(c) * h;
            along.head(c) += h;
        }
    }
}

} // namespace

// Block Lanczos with full reorthogonalisation, over blocks of k vectors, so that an eigenvalue
// met up to k times among the wanted ones is found as often as it is met. L is read once a block
// (a product with n x k), where the tridiagonal form of the whole matrix reads and rewrites it n
// times over. Converged when each of the k smallest Ritz pairs leaves a residual of at most 1e-6
// (the eigenvalues lie in [0, 2]; the sections found from such vectors are those of the exact
// ones); nothing when the blocks would pass `limit` columns (or n) first, or a value is not
// finite.
std::optional<Matrix> lanczos_smallest_eigenvectors(const Matrix& L, std::size_t k,
                                                    std::size_t limit) {
    const std::size_t n = L.size();
    if (k == 0 || k >= n) return std::nullopt;
    for (const auto& row : L) {
        if (row.size() != n) return std::nullopt;
        for (double v : row)
            if (!std::isfinite(v)) return std::nullopt;
    }
    const auto N = static_cast<Index>(n), p = static_cast<Index>(k);
    const auto most = static_cast<Index>(std::min(limit, n));
    if (2 * p > most) return std::nullopt;
    constexpr double kTolerance = 1e-6;
    constexpr double kDeflated = 1e-12; // a new direction this short is rounding's only
    Eigen::MatrixXd Q(N, most);         // the blocks, side by side
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(most, most);
    Stream stream;

    // W made an orthonormal block against Q's first `used` columns, R its coefficients along the
    // block's own columns. Against Q once as a block (Q read once, not once a column), and again
    // where a column lost most of its length (what is left of it is then mostly rounding's); in
    // the block column by column, twice. A column (nearly) in the space already is replaced by a
    // fresh direction orthogonal to all of it, with no coefficient.
    const auto orthonormal_block = [&](Eigen::MatrixXd& W, Index used, Eigen::MatrixXd& R) {
        if (used > 0) {
            const Eigen::VectorXd before = W.colwise().norm();
            Eigen::MatrixXd H = Q.leftCols(used).transpose() * W;
            W.noalias() -= Q.leftCols(used) * H;
            const Eigen::VectorXd after = W.colwise().norm();
            if ((after.array() < 0.7 * before.array()).any()) {
                H.noalias() = Q.leftCols(used).transpose() * W;
                W.noalias() -= Q.leftCols(used) * H;
            }
        }
        R.setZero(p, p);
        Eigen::MatrixXd V(N, p);
        Eigen::VectorXd along(p);
        for (Index c = 0; c < p; ++c) {
            Eigen::VectorXd x = W.col(c);
            along.setZero();
            orthogonalize(x, Q, 0, V, c, along);
            const double r = x.norm();
            R.col(c).head(c) = along.head(c);
            if (r > kDeflated) {
                V.col(c) = x / r;
                R(c, c) = r;
                continue;
            }
            for (int tries = 0; tries < 3 && !(x.norm() > 1e-3); ++tries) {
                for (Index i = 0; i < N; ++i)
                    x(i) = stream.next();
                Eigen::VectorXd unused = Eigen::VectorXd::Zero(p);
                orthogonalize(x, Q, used, V, c, unused);
            }
            const double len = x.norm();
            if (!(len > 1e-3)) return false;
            V.col(c) = x / len;
        }
        W = std::move(V);
        return true;
    };
    // L times a block, a row of L at a time (each row is contiguous).
    const auto product = [&](const Eigen::Ref<const Eigen::MatrixXd>& V) {
        Eigen::MatrixXd W(N, p);
        for (Index i = 0; i < N; ++i)
            W.row(i).noalias() =
                Eigen::Map<const Eigen::RowVectorXd>(L[static_cast<std::size_t>(i)].data(), N) * V;
        return W;
    };

    Eigen::MatrixXd W(N, p), R;
    for (Index c = 0; c < p; ++c)
        for (Index i = 0; i < N; ++i)
            W(i, c) = stream.next();
    if (!orthonormal_block(W, 0, R)) return std::nullopt;
    Index used = 0;         // columns of Q filled
    Index check_at = 4 * p; // the Ritz pairs are looked at as the space grows by a quarter
    for (;;) {
        Q.middleCols(used, p) = W;
        W = product(Q.middleCols(used, p));
        const Eigen::MatrixXd A = Q.middleCols(used, p).transpose() * W;
        T.block(used, used, p, p) = (A + A.transpose()) / 2.0;
        // The recurrence: W less its parts along this block and the one before, which the
        // reorthogonalisation then need not take off.
        W.noalias() -= Q.middleCols(used, p) * T.block(used, used, p, p);
        if (used > 0) W.noalias() -= Q.middleCols(used - p, p) * T.block(used - p, used, p, p);
        used += p;
        // R couples the next block to this one; with the whole space filled nothing is beyond.
        if (used == N)
            R.setZero(p, p);
        else if (used + p > N || !orthonormal_block(W, used, R))
            return std::nullopt;
        const bool last = used == N || used + p > most;
        if (used >= check_at || last) {
            check_at = std::max(used + p, used + used / 4);
            // The k smallest Ritz vectors s_i of T (its others are not wanted).
            const auto ritz = smallest_of(T.topLeftCorner(used, used), k);
            if (!ritz) return std::nullopt;
            // Ritz pair i leaves the residual |R s_i| over the last block's rows of s_i.
            bool converged = true;
            for (Index i = 0; i < p && converged; ++i)
                converged = (R * ritz->col(i).tail(p)).norm() <= kTolerance;
            if (converged) {
                const Eigen::MatrixXd U = Q.leftCols(used) * *ritz;
                Matrix rows(n, std::vector<double>(k));
                for (Index i = 0; i < N; ++i)
                    for (Index c = 0; c < p; ++c) {
                        const double v = U(i, c);
                        if (!std::isfinite(v)) return std::nullopt;
                        rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] = v;
                    }
                return rows;
            }
        }
        if (last) return std::nullopt;
        T.block(used, used - p, p, p) = R;
        T.block(used - p, used, p, p) = R.transpose();
    }
}

std::optional<Matrix> smallest_eigenvectors(const Matrix& L, std::size_t k) {
    if (L.size() > kDenseEigenRows)
        if (auto found = lanczos_smallest_eigenvectors(L, k, kLanczosColumns)) return found;
    return dense_smallest_eigenvectors(L, k);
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
