// The graph Laplacian of the segmentation and its smallest eigenvectors, from the tridiagonal
// form and from block Lanczos.
#include "quarn_analysis/kmeans.hpp"
#include "quarn_analysis/laplacian.hpp"
#include "quarn_analysis/path_enhance.hpp"
#include "quarn_analysis/recurrence.hpp"
#include "quarn_analysis/segment.hpp"
#include "quarn_analysis/sync.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <random>

namespace laplacian_test {

namespace {

using namespace quarn_analysis;
using Matrix = std::vector<std::vector<double>>;

TEST(Laplacian, GraphEdgeCases) {
    EXPECT_TRUE(laplacian::path_weights(std::vector<std::array<double, 13>>(1)).empty());
    // No sequence weights: mu 0.
    const Matrix R{{0.0, 1.0}, {1.0, 0.0}};
    EXPECT_EQ(laplacian::balanced_graph(R, {}), Matrix(2, std::vector<double>(2, 0.0)));
    // All-zero recurrence: the sequence graph alone.
    const Matrix Z(3, std::vector<double>(3, 0.0));
    const std::vector<double> w{0.5, 0.25};
    const auto A = laplacian::balanced_graph(Z, w);
    EXPECT_EQ(A[0][1], 0.0); // mu = 1 gives (1 - mu) * w = 0 and mu * 0
    const auto L = laplacian::normalized_laplacian(Z);
    EXPECT_EQ(L[0][0], 0.0);
    EXPECT_TRUE(laplacian::normalized_laplacian({}).empty());
    EXPECT_EQ(laplacian::median({4.0, 1.0, 3.0, 2.0}), 2.5);
    // Two blocks: the embedding separates them.
    Matrix B(6, std::vector<double>(6, 0.0));
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j)
            if (i != j && (i < 3) == (j < 3)) B[i][j] = 1.0;
    B[2][3] = B[3][2] = 0.01;
    const auto e = laplacian::embedding(laplacian::normalized_laplacian(B), 2);
    ASSERT_TRUE(e);
    const auto labels = kmeans::kmeans(*e, 2, 10);
    EXPECT_EQ(labels[0], labels[2]);
    EXPECT_EQ(labels[3], labels[5]);
    EXPECT_NE(labels[0], labels[3]);
    Matrix bad(2, std::vector<double>(2, std::nan("")));
    EXPECT_FALSE(laplacian::embedding(bad, 2));
}

// The k smallest eigenvectors `got` of M, whose eigenvector for values[q] is the column q of Q:
// orthonormal, each an eigenvector of its value (its residual at most `residual`), and where the
// k-th value is apart from the next they span the same space as Q's columns of the k smallest
// values (a cluster of equal or nearly equal values may come in any basis of its space).
void expect_smallest(const Matrix& M, const Matrix& Q, const std::vector<double>& values,
                     std::size_t k, const Matrix& got, double residual_bound) {
    const std::size_t n = values.size();
    ASSERT_EQ(got.size(), n);
    auto col_dot = [&](const Matrix& A, std::size_t a, const Matrix& B, std::size_t b) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            s += A[i][a] * B[i][b];
        return s;
    };
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b)
            EXPECT_NEAR(col_dot(got, a, got, b), a == b ? 1.0 : 0.0, 1e-10) << a << " " << b;
        double residual = 0.0; // |M u - value u|, the values in ascending order
        for (std::size_t i = 0; i < n; ++i) {
            double mu = 0.0;
            for (std::size_t j = 0; j < n; ++j)
                mu += M[i][j] * got[j][a];
            residual += (mu - sorted[a] * got[i][a]) * (mu - sorted[a] * got[i][a]);
        }
        EXPECT_LT(std::sqrt(residual), residual_bound) << a;
    }
    if (k < n && sorted[k] - sorted[k - 1] > 1e-3) {
        // Every wanted column of Q lies in the space found: its projection keeps its length.
        for (std::size_t q = 0; q < n; ++q) {
            if (values[q] > sorted[k - 1]) continue;
            double kept = 0.0;
            for (std::size_t a = 0; a < k; ++a)
                kept += col_dot(Q, q, got, a) * col_dot(Q, q, got, a);
            EXPECT_NEAR(kept, 1.0, 10 * residual_bound) << q;
        }
    }
}

struct Spectrum {
    const char* name;
    std::vector<double> values; // by column of Q
    std::size_t k;
};

// Small spectra: spread, a normalised Laplacian's (0 three times, one nearly with them, a gap),
// one value only, two values.
std::vector<Spectrum> small_spectra() {
    std::vector<double> spread(60);
    for (std::size_t j = 0; j < spread.size(); ++j)
        spread[j] = std::sin(static_cast<double>(j) * 2.3) * 2.0; // unsorted, some negative
    std::vector<double> graph_like(80, 1.0);
    graph_like[17] = graph_like[3] = graph_like[60] = 0.0;
    graph_like[41] = 1e-9; // nearly with them
    graph_like[8] = 0.02;
    for (std::size_t j = 0; j < graph_like.size(); ++j)
        if (graph_like[j] == 1.0) graph_like[j] = 0.5 + static_cast<double>(j) / 80.0;
    return {
        {"spread", spread, 10},
        {"graph-like", graph_like, 5},
        {"graph-like, the cluster cut", graph_like, 3},
        {"one value", std::vector<double>(12, 0.7), 4},
        {"two", {1.0, 3.0}, 2},
    };
}

// Q diag(values) Q^T with Q the orthonormal cosine basis.
std::pair<Matrix, Matrix> cosine_spectrum(const std::vector<double>& values) {
    const std::size_t n = values.size();
    Matrix Q(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            Q[i][j] = std::sqrt((j == 0 ? 1.0 : 2.0) / static_cast<double>(n)) *
                      std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) *
                               static_cast<double>(j) / static_cast<double>(n));
    Matrix M(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t q = 0; q < n; ++q)
                M[i][j] += Q[i][q] * values[q] * Q[j][q];
    return {M, Q};
}

// Matrices of known eigenvectors: the tridiagonal form's vectors and block Lanczos's (run until
// its blocks fill the space, where its Ritz pairs are exact) are those of the spectrum.
TEST(Laplacian, SmallestEigenvectorsOfKnownSpectra) {
    for (const auto& c : small_spectra()) {
        SCOPED_TRACE(c.name);
        const auto [M, Q] = cosine_spectrum(c.values);
        const auto dense = laplacian::detail::smallest_eigenvectors(M, c.k);
        ASSERT_TRUE(dense);
        expect_smallest(M, Q, c.values, c.k, *dense, 1e-9);
        if (c.k < c.values.size()) {
            const auto lanczos =
                laplacian::detail::lanczos_smallest_eigenvectors(M, c.k, c.values.size());
            ASSERT_TRUE(lanczos);
            expect_smallest(M, Q, c.values, c.k, *lanczos, 1e-6);
        }
    }
    EXPECT_EQ(laplacian::detail::smallest_eigenvectors(Matrix{{3.0}}, 1), (Matrix{{1.0}}));
    EXPECT_EQ(laplacian::detail::smallest_eigenvectors(Matrix{}, 0), Matrix{});
    EXPECT_FALSE(laplacian::detail::smallest_eigenvectors(Matrix{{1.0, 0.0}, {0.0, 1.0}}, 3));
    EXPECT_FALSE(laplacian::detail::lanczos_smallest_eigenvectors(Matrix{{1.0}}, 1, 1));
    // Not converged within the columns allowed: nothing (the caller then takes the tridiagonal
    // form).
    const auto [M, Q] = cosine_spectrum(small_spectra()[0].values);
    EXPECT_FALSE(laplacian::detail::lanczos_smallest_eigenvectors(M, 10, 20));
}

// A matrix of more rows than the tridiagonal form is used for: 1,100 rows whose eigenvectors are
// those of two reflections, I - 2 v v^T, with a normalised Laplacian's spectrum (0 three times,
// values near them, a gap, then a dense bulk from 0.3 to 2): block Lanczos finds the 12
// smallest, each of the threefold 0 included.
TEST(Laplacian, ALargeMatrixGetsItsSmallestEigenvectorsFromBlockLanczos) {
    const std::size_t n = 1100, k = 12;
    ASSERT_GT(n, laplacian::detail::kDenseEigenRows);
    std::vector<double> values(n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> bulk(0.3, 2.0);
    for (double& v : values)
        v = bulk(rng);
    for (const std::size_t j : {700u, 12u, 431u})
        values[j] = 0.0;
    const double low[] = {1e-9, 0.01, 0.03, 0.05, 0.08, 0.1, 0.12, 0.15, 0.2};
    for (std::size_t i = 0; i < std::size(low); ++i)
        values[100 + 37 * i] = low[i];
    // Q = H1 H2, each H = I - 2 v v^T for a unit v; M = Q D Q^T, made in O(n^2).
    std::vector<std::vector<double>> vs(2, std::vector<double>(n));
    for (auto& v : vs) {
        double len = 0.0;
        for (double& x : v) {
            x = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
            len += x * x;
        }
        for (double& x : v)
            x /= std::sqrt(len);
    }
    Matrix Q(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        Q[i][i] = 1.0;
    for (const auto& v : vs) { // Q <- Q (I - 2 v v^T)
        for (std::size_t i = 0; i < n; ++i) {
            double qv = 0.0;
            for (std::size_t j = 0; j < n; ++j)
                qv += Q[i][j] * v[j];
            for (std::size_t j = 0; j < n; ++j)
                Q[i][j] -= 2.0 * qv * v[j];
        }
    }
    Matrix QD = Q;
    for (auto& row : QD)
        for (std::size_t j = 0; j < n; ++j)
            row[j] *= values[j];
    // M = (Q D) Q^T = Q D H2 H1: apply the reflections to the rows of Q D.
    Matrix M = QD;
    for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
        const auto& v = *it;
        for (auto& row : M) {
            double rv = 0.0;
            for (std::size_t j = 0; j < n; ++j)
                rv += row[j] * v[j];
            for (std::size_t j = 0; j < n; ++j)
                row[j] -= 2.0 * rv * v[j];
        }
    }
    const auto got =
        laplacian::detail::lanczos_smallest_eigenvectors(M, k, laplacian::detail::kLanczosColumns);
    ASSERT_TRUE(got);
    expect_smallest(M, Q, values, k, *got, 1e-5);
    // What the segmentation asks for at this size is block Lanczos's answer.
    EXPECT_EQ(laplacian::detail::smallest_eigenvectors(M, k), got);
}

// The graph of a long track's every beat (1,300 rows of eight parts, each of its own chroma and
// timbre, played in the order A B C D A B C D E F with noise on every row): block Lanczos's
// eigenvectors span the space of the tridiagonal form's, and the sections' clusters are the same.
TEST(Laplacian, BlockLanczosAgreesWithTheTridiagonalFormOnALongTracksGraph) {
    const std::size_t n = 1300, k = 12;
    sync::BeatSync bs;
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.05);
    const int order[] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 5};
    for (std::size_t i = 0; i < n; ++i) {
        const int part = order[i * std::size(order) / n];
        std::array<double, 12> c{};
        std::array<double, 13> m{};
        for (std::size_t d = 0; d < 12; ++d)
            c[d] = (d == static_cast<std::size_t>(2 * part) % 12 ? 1.0 : 0.1) + noise(rng);
        for (std::size_t d = 0; d < 13; ++d)
            m[d] = static_cast<double>((part * 7 + static_cast<int>(d)) % 5) + noise(rng);
        bs.chroma.push_back(c);
        bs.mfcc.push_back(m);
    }
    const auto L = laplacian::normalized_laplacian(
        laplacian::balanced_graph(path_enhance::path_enhance(recurrence::affinity(bs.chroma), 15),
                                  laplacian::path_weights(bs.mfcc)));
    const auto dense = laplacian::detail::dense_smallest_eigenvectors(L, k);
    const auto lanczos =
        laplacian::detail::lanczos_smallest_eigenvectors(L, k, laplacian::detail::kLanczosColumns);
    ASSERT_TRUE(dense && lanczos);
    // Each of the tridiagonal form's vectors keeps its length projected on Lanczos's space.
    for (std::size_t a = 0; a < k; ++a) {
        double kept = 0.0;
        for (std::size_t b = 0; b < k; ++b) {
            double dot = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                dot += (*dense)[i][a] * (*lanczos)[i][b];
            kept += dot * dot;
        }
        EXPECT_NEAR(kept, 1.0, 1e-6) << a;
    }
    const auto labels = [&](Matrix rows) {
        for (auto& row : rows) {
            double len = 0.0;
            for (double v : row)
                len += v * v;
            if (len > 0.0)
                for (double& v : row)
                    v /= std::sqrt(len);
        }
        return kmeans::kmeans(rows, k, 10);
    };
    EXPECT_EQ(labels(*lanczos), labels(*dense));
}

} // namespace

} // namespace laplacian_test
