#include "quarn_analysis/stft.hpp"

#include "fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace quarn_analysis::stft {

[[noreturn]] void refuse_frame_parameters() {
    std::fputs("n_fft >= 2 and hop >= 1\n", stderr);
    std::abort();
}

std::size_t frame_count(std::size_t len, std::size_t hop) {
    return len / hop + 1;
}

std::vector<double> periodic_hann(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                    static_cast<double>(n));
    return w;
}

void for_each_power_with(std::span<const float> signal, std::span<const double> window,
                         std::size_t n_fft, std::size_t hop, const FrameConsumer& consumer) {
    if (n_fft < 2 || hop == 0 || window.size() < n_fft) refuse_frame_parameters();
    fft::RealForward plan(n_fft);
    const std::size_t n_bins = n_fft / 2 + 1;
    std::vector<double> power(n_bins);
    const std::size_t frames = frame_count(signal.size(), hop);
    const auto len = static_cast<std::ptrdiff_t>(signal.size());
    const auto half = static_cast<std::ptrdiff_t>(n_fft / 2);
    double* in = plan.in();
    for (std::size_t t = 0; t < frames; ++t) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t * hop) - half;
        // Zero outside the signal; inside, no test per sample.
        const auto n = static_cast<std::ptrdiff_t>(n_fft);
        const std::ptrdiff_t i0 = std::clamp<std::ptrdiff_t>(-start, 0, n);
        const std::ptrdiff_t i1 = std::clamp<std::ptrdiff_t>(len - start, i0, n);
        std::fill(in, in + i0, 0.0);
        for (std::ptrdiff_t i = i0; i < i1; ++i)
            in[i] = static_cast<double>(signal[static_cast<std::size_t>(start + i)]) *
                    window[static_cast<std::size_t>(i)];
        std::fill(in + i1, in + n, 0.0);
        plan.run();
        const fftw_complex* out = plan.out();
        for (std::size_t k = 0; k < n_bins; ++k)
            power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
        consumer(t, power);
    }
}

void for_each_power(std::span<const float> signal, std::size_t n_fft, std::size_t hop,
                    const FrameConsumer& consumer) {
    if (n_fft < 2 || hop == 0) refuse_frame_parameters();
    const auto w = periodic_hann(n_fft);
    for_each_power_with(signal, w, n_fft, hop, consumer);
}

} // namespace quarn_analysis::stft
