// The 4x oversampled peak: three interpolation phases of a 24-tap Blackman-windowed sinc between
// every two samples, the samples themselves included, from 0.75 frame before the first frame to
// 1.75 frames after the last.
#include "quarn_media/level.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace quarn_media::level::true_peak {

namespace {

constexpr std::size_t kTaps = TruePeakMeter::kTaps;
using Coefficients = TruePeakMeter::Coefficients;

Coefficients make_coefficients() {
    Coefficients c{};
    constexpr double pi = std::numbers::pi;
    const double phases[3] = {0.25, 0.5, 0.75};
    for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < kTaps; ++i) {
            const double t = phases[p] - (static_cast<double>(i) - 11.0);
            const double sinc = t == 0 ? 1.0 : std::sin(pi * t) / (pi * t);
            const double window =
                0.42 + 0.5 * std::cos(pi * t / 12) + 0.08 * std::cos(2 * pi * t / 12);
            c[i][p] = sinc * window;
        }
    }
    return c;
}

const Coefficients& coefficients() {
    static const Coefficients c = make_coefficients();
    return c;
}

// No phase can interpolate more than this times the largest sample of its window (the largest
// sum of absolute coefficients, with room for the rounding of 24 products). Never below 1, so
// the samples themselves are covered too.
double gain_bound() {
    static const double bound = [] {
        const Coefficients& h = coefficients();
        double largest = 1.0;
        for (std::size_t p = 0; p < 3; ++p) {
            double sum = 0;
            for (std::size_t i = 0; i < kTaps; ++i)
                sum += std::fabs(h[i][p]);
            largest = std::max(largest, sum);
        }
        return largest * (1 + 1e-9);
    }();
    return bound;
}

} // namespace

TruePeakMeter::TruePeakMeter(std::uint32_t channels)
    : channels_(channels), history_(std::size_t{channels} * 2 * kTaps, 0.0),
      loud_until_(channels, 0) {}

// Evaluates the position 12 frames behind the newest: its window is the last 24 frames.
void TruePeakMeter::evaluate(const Coefficients& h) {
    const std::size_t start = static_cast<std::size_t>(fed_ % kTaps);
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // The peak only grows, so a window of frames that could not raise it when they came
        // cannot raise it now.
        if (loud_until_[c] <= fed_ - std::min<std::uint64_t>(fed_, kTaps)) continue;
        const double* w = history_.data() + std::size_t{c} * 2 * kTaps + start;
        double q1 = 0, q2 = 0, q3 = 0;
        for (std::size_t i = 0; i < kTaps; ++i) {
            q1 += h[i][0] * w[i];
            q2 += h[i][1] * w[i];
            q3 += h[i][2] * w[i];
        }
        const double m = std::fmax(std::fmax(std::fabs(w[11]), std::fabs(q1)),
                                   std::fmax(std::fabs(q2), std::fabs(q3)));
        if (m > peak_) peak_ = m;
    }
}

void TruePeakMeter::push_frame(const double* frame, const Coefficients& h, double bound) {
    const std::size_t slot = static_cast<std::size_t>(fed_ % kTaps);
    for (std::uint32_t c = 0; c < channels_; ++c) {
        double* ring = history_.data() + std::size_t{c} * 2 * kTaps;
        ring[slot] = frame[c];
        ring[slot + kTaps] = frame[c];
        if (std::fabs(frame[c]) * bound > peak_) loud_until_[c] = fed_ + 1;
    }
    ++fed_;
    // The first position, one frame before the file, needs frames up to 11.
    if (fed_ >= 12) evaluate(h);
}

void TruePeakMeter::push(const double* frame) {
    push_frame(frame, coefficients(), gain_bound());
}

void TruePeakMeter::push_interleaved(std::span<const double> samples) {
    if (channels_ == 0) return;
    const Coefficients& h = coefficients();
    const double bound = gain_bound();
    const std::size_t frames = samples.size() / channels_;
    for (std::size_t i = 0; i < frames; ++i)
        push_frame(samples.data() + i * channels_, h, bound);
}

double TruePeakMeter::finish() {
    if (channels_ == 0) return 0;
    // Frames after the end count as zeros: 13 of them reach the position one frame past it.
    std::vector<double> zeros(channels_, 0.0);
    for (int i = 0; i < 13; ++i)
        push(zeros.data());
    return peak_;
}

double true_peak(std::span<const double> interleaved, std::uint32_t channels) {
    if (channels == 0) return 0;
    const std::uint64_t frames = interleaved.size() / channels;
    if (frames == 0) return 0;
    TruePeakMeter meter(channels);
    meter.push_interleaved(interleaved.first(frames * channels));
    return meter.finish();
}

} // namespace quarn_media::level::true_peak
