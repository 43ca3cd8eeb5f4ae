#include "quarn_analysis/laplacian.hpp"

#include "quarn_analysis/total_order.hpp"

#include <Eigen/Dense>

#include <cmath>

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

std::optional<Matrix> embedding(const Matrix& L, std::size_t k) {
    const std::size_t n = L.size();
    if (k > n) return std::nullopt;
    Eigen::MatrixXd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = L[i][j];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
    if (solver.info() != Eigen::Success) return std::nullopt;
    const auto& U = solver.eigenvectors();
    Matrix rows(n, std::vector<double>(k));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < k; ++c) {
            const double v = U(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
            if (!std::isfinite(v)) return std::nullopt;
            rows[i][c] = v;
        }
    for (auto& row : rows) {
        double s = 0.0;
        for (double v : row)
            s += v * v;
        const double len = std::sqrt(s);
        if (len >= 2.2250738585072014e-308)
            for (double& v : row)
                v /= len;
    }
    return rows;
}

} // namespace quarn_analysis::laplacian
