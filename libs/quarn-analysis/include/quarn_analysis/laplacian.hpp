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
Matrix balanced_graph(const Matrix& recurrence, std::span<const double> weights);
Matrix normalized_laplacian(const Matrix& a);
double median(std::vector<double> values);
std::optional<Matrix> embedding(const Matrix& l, std::size_t k);

namespace detail {
// The eigenvectors of the k smallest eigenvalues of the symmetric l, as columns in ascending
// order of their eigenvalues (each of unit length, signs arbitrary); nothing for a matrix with a
// value that is not finite.
std::optional<Matrix> smallest_eigenvectors(const Matrix& l, std::size_t k);
} // namespace detail

} // namespace quarn_analysis::laplacian
