#include "quarn_analysis/cqt_basis.hpp"

#include "fft.hpp"
#include "quarn_analysis/total_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace quarn_analysis::cqt_basis {

std::vector<double> relative_bandwidth(std::span<const double> f) {
    const std::size_t n = f.size();
    if (n < 2) {
        std::fputs("two or more frequencies\n", stderr);
        std::abort();
    }
    std::vector<double> L(n), alpha(n);
    for (std::size_t i = 0; i < n; ++i)
        L[i] = std::log2(f[i]);
    for (std::size_t i = 0; i < n; ++i) {
        double bpo;
        if (i == 0)
            bpo = 1.0 / (L[1] - L[0]);
        else if (i == n - 1)
            bpo = 1.0 / (L[n - 1] - L[n - 2]);
        else
            bpo = 2.0 / (L[i + 1] - L[i - 1]);
        const double r = std::pow(2.0, 2.0 / bpo);
        alpha[i] = (r - 1.0) / (r + 1.0);
    }
    return alpha;
}

std::vector<std::complex<double>> wavelet(std::size_t n_fft, double f, double len, double sr) {
    std::vector<std::complex<double>> out(n_fft);
    const double first = std::floor(-len / 2.0);
    const double countd = std::ceil(std::floor(len / 2.0) - first);
    const auto count = countd > 0 ? static_cast<std::size_t>(countd) : 0;
    std::vector<double> w(count);
    double norm = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                    static_cast<double>(count));
        norm += w[i];
    }
    if (count > n_fft) return out;
    const std::size_t o = (n_fft - count) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const double theta = (first + static_cast<double>(i)) * 2.0 * std::numbers::pi * f / sr;
        out[o + i] = (w[i] / norm) * std::complex<double>(std::cos(theta), std::sin(theta));
    }
    return out;
}

SparseRow sparsify(std::span<const std::complex<double>> values) {
    const std::size_t n = values.size();
    std::vector<double> m(n);
    double total = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        m[k] = std::hypot(values[k].real(), values[k].imag());
        total += m[k];
    }
    SparseRow row;
    if (n == 0) return row;
    std::vector<double> sorted = m;
    order::sort_total(sorted);
    double threshold = sorted[0];
    double run = 0.0;
    for (double v : sorted) {
        run += v / total;
        if (run >= 0.01) {
            threshold = v;
            break;
        }
    }
    for (std::size_t k = 0; k < n; ++k)
        if (m[k] >= threshold) row.emplace_back(k, values[k]);
    return row;
}

OctaveBasis octave_basis(std::span<const double> f, std::span<const double> a, double sr,
                         double g) {
    const std::size_t count = std::min(f.size(), a.size());
    std::vector<double> len(count);
    double longest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        len[i] = sr / (a[i] * f[i]);
        if (!std::isnan(len[i]) && len[i] > longest) longest = len[i];
    }
    OctaveBasis basis;
    const double e = std::max(0.0, std::ceil(std::log2(longest)));
    basis.n_fft = static_cast<std::size_t>(std::exp2(e));
    fft::ComplexForward plan(basis.n_fft);
    std::vector<std::complex<double>> half(basis.n_fft / 2 + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const auto w = wavelet(basis.n_fft, f[i], len[i], sr);
        fftw_complex* buf = plan.data();
        for (std::size_t k = 0; k < basis.n_fft; ++k) {
            buf[k][0] = w[k].real();
            buf[k][1] = w[k].imag();
        }
        plan.run();
        const double scale = len[i] * g / static_cast<double>(basis.n_fft);
        for (std::size_t k = 0; k < half.size(); ++k)
            half[k] = std::complex<double>(buf[k][0], buf[k][1]) * scale;
        basis.rows.push_back(sparsify(half));
    }
    return basis;
}

} // namespace quarn_analysis::cqt_basis
