#include "quarn_analysis/spectrum.hpp"

#include "fft.hpp"
#include "frame_window.hpp"
#include "quarn_json/vector_width.hpp"
#include "widths.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quarn_analysis::spectrum {

namespace {

using Loop = void (*)(double* out, const fftw_complex* bins, std::size_t n);

// A product each, their sum and its square root, each rounded on its own (no contraction): every
// vector width gives the same bits.
[[gnu::always_inline]] inline void magnitudes_of(double* out, const fftw_complex* bins,
                                                 std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = std::sqrt(bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1]);
}

void magnitudes_sse2(double* out, const fftw_complex* bins, std::size_t n) {
    magnitudes_of(out, bins, n);
}
[[gnu::target("avx2")]] void magnitudes_avx2(double* out, const fftw_complex* bins, std::size_t n) {
    magnitudes_of(out, bins, n);
}
[[gnu::target("avx512f")]] void magnitudes_avx512(double* out, const fftw_complex* bins,
                                                  std::size_t n) {
    magnitudes_of(out, bins, n);
}

Loop loop_of_width(int width) {
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 8 && allows(Unit::Avx512)) return &magnitudes_avx512;
    if (width == 4 && allows(Unit::Avx2)) return &magnitudes_avx2;
    if (width == 2) return &magnitudes_sse2;
    return nullptr;
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<int>& chosen_width() {
    static std::atomic<int> chosen = [] {
        for (int width : {8, 4})
            if (loop_of_width(width)) return width;
        return 2;
    }();
    return chosen;
}

} // namespace

struct FrameMagnitudes::Plan {
    explicit Plan(std::size_t n) : forward(n) {}
    fft::RealForward forward;
};

FrameMagnitudes::FrameMagnitudes(std::size_t n) {
    if (n < 2) {
        std::fputs("frames of at least 2 samples\n", stderr);
        std::abort();
    }
    plan_ = std::make_unique<Plan>(n);
    std::fill_n(plan_->forward.in(), n, 0.0);
}

FrameMagnitudes::~FrameMagnitudes() = default;

std::span<double> FrameMagnitudes::frame() {
    return {plan_->forward.in(), plan_->forward.size()};
}

void FrameMagnitudes::load(std::span<const float> samples, std::size_t from,
                           std::span<const double> window) {
    double* frame = plan_->forward.in();
    const std::size_t size = plan_->forward.size();
    const std::size_t n = samples.size();
    // A frame wholly inside the samples needs no check per sample: the frame loops' windowing,
    // at their vector width.
    if (from <= n && n - from >= size) {
        stft::window_frame(frame, samples.data() + from, window.data(),
                           static_cast<std::ptrdiff_t>(size));
        return;
    }
    for (std::size_t j = 0; j < size; ++j) {
        const std::size_t at = from + j;
        frame[j] = (at < n ? static_cast<double>(samples[at]) : 0.0) * window[j];
    }
}

void FrameMagnitudes::magnitudes(std::span<double> out) {
    plan_->forward.run();
    const std::size_t n = std::min(out.size(), plan_->forward.size() / 2 + 1);
    loop_of_width(chosen_width().load(std::memory_order_relaxed))(out.data(), plan_->forward.out(),
                                                                  n);
}

namespace detail {

bool use_magnitude_width(int width) {
    return widths::choose(width, {8, 4, 2}, loop_of_width,
                          [](int w, const auto&) { chosen_width().store(w); });
}

} // namespace detail

} // namespace quarn_analysis::spectrum
