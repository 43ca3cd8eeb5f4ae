#pragma once
// Constant-Q filter bases: Hann-windowed complex exponentials of unit L1 norm, transformed to the
// frequency domain and stripped of the smallest coefficients (1 % of each row's L1 mass).
#include <complex>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace quarn_analysis::cqt_basis {

using SparseRow = std::vector<std::pair<std::size_t, std::complex<double>>>;

struct OctaveBasis {
    std::vector<SparseRow> rows;
    std::size_t n_fft = 1;
};

// Stops with "two or more frequencies" for fewer than two.
std::vector<double> relative_bandwidth(std::span<const double> frequencies);

OctaveBasis octave_basis(std::span<const double> frequencies, std::span<const double> alphas,
                         double sample_rate, double rescale);

std::vector<std::complex<double>> wavelet(std::size_t n_fft, double frequency, double length,
                                          double sample_rate);

SparseRow sparsify(std::span<const std::complex<double>> values);

} // namespace quarn_analysis::cqt_basis
