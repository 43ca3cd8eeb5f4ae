#pragma once
// The segmentation graph: recurrence balanced against the sequence of neighbouring beats, its
// normalised Laplacian and the spectral embedding from its smallest eigenvectors.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quarn_analysis::laplacian {

using Matrix = std::vector<std::vector<double>>;

std::vector<double> path_weights(std::span<const std::array<double, 13>> mfcc);
// Both work in place on the matrix given (over every beat of a long track it is tens of
// megabytes): pass it on with std::move where it is not needed afterwards.
Matrix balanced_graph(Matrix recurrence, std::span<const double> weights);
Matrix normalized_laplacian(Matrix a);
double median(std::vector<double> values);
std::optional<Matrix> embedding(const Matrix& l, std::size_t k);

namespace detail {
// Up to this many rows the eigenvectors come from the tridiagonal form of the whole matrix, whose
// cost grows with the cube of the rows (a second at some 2,000); above it from block Lanczos,
// which reads the matrix once a block, falling back to the tridiagonal form when it has not
// converged within kLanczosColumns.
inline constexpr std::size_t kDenseEigenRows = 1024;
inline constexpr std::size_t kLanczosColumns = 600;

// The eigenvectors of the k smallest eigenvalues of the symmetric l, as columns in ascending
// order of their eigenvalues (each of unit length, signs arbitrary); nothing for a matrix with a
// value that is not finite.
std::optional<Matrix> smallest_eigenvectors(const Matrix& l, std::size_t k);
// The same from the tridiagonal form, and from block Lanczos over blocks of k vectors, which
// gives nothing when it has not converged within `limit` columns (or k is 0 or not below the
// rows).
std::optional<Matrix> dense_smallest_eigenvectors(const Matrix& l, std::size_t k);
std::optional<Matrix> lanczos_smallest_eigenvectors(const Matrix& l, std::size_t k,
                                                    std::size_t limit);
} // namespace detail

} // namespace quarn_analysis::laplacian
