#include "quarn_analysis/stft.hpp"

#include "fft.hpp"
#include "frame_window.hpp"
#include "quarn_json/vector_width.hpp"
#include "widths.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>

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

namespace {

// A frame's windowed samples and its powers, each value on its own (a product, or two products
// and a sum, without contraction): every vector width gives the same bits.
struct FrameLoops {
    void (*window)(double* in, const float* x, const double* w, std::ptrdiff_t n);
    void (*powers)(double* power, const fftw_complex* out, std::size_t n);
};

[[gnu::always_inline]] inline void window_of(double* in, const float* x, const double* w,
                                             std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
        in[i] = static_cast<double>(x[i]) * w[i];
}
[[gnu::always_inline]] inline void powers_of(double* power, const fftw_complex* out,
                                             std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
}

void window_sse2(double* in, const float* x, const double* w, std::ptrdiff_t n) {
    window_of(in, x, w, n);
}
void powers_sse2(double* power, const fftw_complex* out, std::size_t n) {
    powers_of(power, out, n);
}
[[gnu::target("avx2")]] void window_avx2(double* in, const float* x, const double* w,
                                         std::ptrdiff_t n) {
    window_of(in, x, w, n);
}
[[gnu::target("avx2")]] void powers_avx2(double* power, const fftw_complex* out, std::size_t n) {
    powers_of(power, out, n);
}
[[gnu::target("avx512f")]] void window_avx512(double* in, const float* x, const double* w,
                                              std::ptrdiff_t n) {
    window_of(in, x, w, n);
}
[[gnu::target("avx512f")]] void powers_avx512(double* power, const fftw_complex* out,
                                              std::size_t n) {
    powers_of(power, out, n);
}

std::optional<FrameLoops> loops_of_width(int width) {
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 8 && allows(Unit::Avx512)) return FrameLoops{&window_avx512, &powers_avx512};
    if (width == 4 && allows(Unit::Avx2)) return FrameLoops{&window_avx2, &powers_avx2};
    if (width == 2) return FrameLoops{&window_sse2, &powers_sse2};
    return std::nullopt;
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<int>& chosen_width() {
    static std::atomic<int> chosen = [] {
        for (int width : {8, 4})
            if (loops_of_width(width)) return width;
        return 2;
    }();
    return chosen;
}

} // namespace

void for_each_power_with(std::span<const float> signal, std::span<const double> window,
                         std::size_t n_fft, std::size_t hop, const FrameConsumer& consumer,
                         const FramePlace& place) {
    if (n_fft < 2 || hop == 0 || window.size() < n_fft) refuse_frame_parameters();
    fft::RealForward plan(n_fft);
    const std::size_t n_bins = n_fft / 2 + 1;
    std::vector<double> power(n_bins);
    const std::size_t frames = frame_count(signal.size(), hop);
    const auto len = static_cast<std::ptrdiff_t>(signal.size());
    const auto half = static_cast<std::ptrdiff_t>(n_fft / 2);
    double* in = plan.in();
    const FrameLoops loops = *loops_of_width(chosen_width().load(std::memory_order_relaxed));
    for (std::size_t t = 0; t < frames; ++t) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t * hop) - half;
        // Zero outside the signal; inside, no test per sample.
        const auto n = static_cast<std::ptrdiff_t>(n_fft);
        const std::ptrdiff_t i0 = std::clamp<std::ptrdiff_t>(-start, 0, n);
        const std::ptrdiff_t i1 = std::clamp<std::ptrdiff_t>(len - start, i0, n);
        std::fill(in, in + i0, 0.0);
        if (i1 > i0)
            loops.window(in + i0, signal.data() + (start + i0), window.data() + i0, i1 - i0);
        std::fill(in + i1, in + n, 0.0);
        plan.run();
        double* row = place ? place(t) : power.data();
        loops.powers(row, plan.out(), n_bins);
        consumer(t, std::span<const double>(row, n_bins));
    }
}

void for_each_power(std::span<const float> signal, std::size_t n_fft, std::size_t hop,
                    const FrameConsumer& consumer, const FramePlace& place) {
    if (n_fft < 2 || hop == 0) refuse_frame_parameters();
    const auto w = periodic_hann(n_fft);
    for_each_power_with(signal, w, n_fft, hop, consumer, place);
}

void window_frame(double* in, const float* x, const double* w, std::ptrdiff_t n) {
    loops_of_width(chosen_width().load(std::memory_order_relaxed))->window(in, x, w, n);
}

namespace detail {

bool use_frame_width(int width) {
    return widths::choose(width, {8, 4, 2}, loops_of_width,
                          [](int w, const auto&) { chosen_width().store(w); });
}

} // namespace detail

} // namespace quarn_analysis::stft
