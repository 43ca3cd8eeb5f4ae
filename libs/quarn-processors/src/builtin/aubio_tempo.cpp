#include "quarn_processors/builtin/aubio_tempo.hpp"

#include "quarn_processors/builtin/aubio_beat.hpp"
#include "quarn_processors/builtin/dsp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>

namespace quarn_processors::builtin::aubio_tempo {

using errors::ProcessorError;

namespace {

ProcessorError failure(std::string_view message) {
    return ProcessorError::message("aubio: " + std::string(message));
}

// One pass of the picker's low-pass section from zero state.
std::array<double, 7> biquad(const std::array<double, 7>& x) {
    std::array<double, 7> y{};
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        y[t] = 0.16 * x[t] + 0.32 * x1 + 0.16 * x2 + 0.5949 * y1 - 0.2348 * y2;
        x2 = x1;
        x1 = x[t];
        y2 = y1;
        y1 = y[t];
    }
    return y;
}

} // namespace

errors::Result<Sizes> sizes_for(double rate) {
    if (!std::isfinite(rate) || !(rate > 0)) return std::unexpected(failure("invalid sample rate"));
    const double hops = std::max(std::floor(5.8 * rate * (1.0 / 512)), 1.0);
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    const std::size_t whole =
        hops >= static_cast<double>(kMax) ? kMax : static_cast<std::size_t>(hops);
    if (whole < 2) return std::unexpected(failure("sample rate too low for tempo tracking"));
    Sizes sizes;
    // Above the largest power of two no frame could ever fill; that is told by a zero window.
    if (whole <= (kMax >> 1) + 1) {
        sizes.window = std::bit_ceil(whole);
        if (sizes.window < 4)
            return std::unexpected(failure("sample rate too low for tempo tracking"));
        sizes.step = sizes.window / 4;
        sizes.lags = sizes.window / 4;
    }
    sizes.rho = ((60 * rate) / 120) / 512;
    return sizes;
}

SpecFlux::SpecFlux()
    : window_(kFrame), buffer_(kFrame, 0.0), previous_(kBins, 0.0), current_(kBins) {
    for (std::size_t i = 0; i < kFrame; ++i)
        window_[i] = (1 - std::cos(2 * std::numbers::pi * static_cast<double>(i) / kFrame)) * 0.5;
}

double SpecFlux::process(std::span<const float> hop) {
    std::copy(buffer_.begin() + kHop, buffer_.end(), buffer_.begin());
    for (std::size_t i = 0; i < kHop; ++i)
        buffer_[kHop + i] = i < hop.size() ? static_cast<double>(hop[i]) : 0.0;
    const auto frame = spectrum_.frame();
    for (std::size_t i = 0; i < kFrame; ++i)
        frame[i] = buffer_[i] * window_[i];
    spectrum_.magnitudes(current_);
    double flux = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
        const double m = current_[k];
        if (m > previous_[k]) flux += m - previous_[k];
        previous_[k] = m;
    }
    return flux;
}

std::array<double, 7> filtfilt(const std::array<double, 7>& x) {
    auto forward = biquad(x);
    std::reverse(forward.begin(), forward.end());
    auto backward = biquad(forward);
    std::reverse(backward.begin(), backward.end());
    return backward;
}

double PeakPicker::push(double flux) {
    std::copy(history_.begin() + 1, history_.end(), history_.begin());
    history_.back() = flux;
    const auto f = filtfilt(history_);
    double sum = 0;
    for (double v : f)
        sum += v;
    const double mean = sum / static_cast<double>(f.size());
    auto sorted = f;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](double a, double b) { return std::strong_order(a, b) < 0; });
    const double median = sorted[3];
    return f[5] - median - 0.3 * mean;
}

namespace {

// The a-th comb of filterbank entry i sums the autocorrelation from a × i to a × i + 2a − 2, so
// the combs of a steady beat peak about 0.6 frames below its period: 1.4 % fast at 120 BPM. The
// autocorrelation's own peak near the largest multiple of the period (up to four) that the frame
// holds, read between its lags and divided by the multiple, gives the period the tracker found
// without that offset. With no such peak (silence) the tracker's period stands.
double refined_period(std::span<const double> acf, double period) {
    if (!(period > 0) || !std::isfinite(period)) return period;
    for (int k = 4; k >= 1; --k) {
        const double lo = std::ceil(k * (period - 1.0)), hi = std::floor(k * (period + 1.5));
        if (lo < 1 || hi + 1 >= static_cast<double>(acf.size())) continue;
        auto m = static_cast<std::size_t>(lo);
        for (auto i = m + 1; i <= static_cast<std::size_t>(hi); ++i)
            if (acf[i] > acf[m]) m = i;
        const double y0 = acf[m - 1], y1 = acf[m], y2 = acf[m + 1];
        if (!(y1 > 0) || !(y1 > y0) || !(y1 >= y2)) continue;
        const double delta = std::clamp(0.5 * (y0 - y2) / (y0 - 2 * y1 + y2), -0.5, 0.5);
        return (static_cast<double>(m) + delta) / k;
    }
    return period;
}

} // namespace

errors::Result<double> aubio_bpm(std::span<const float> samples, double rate) {
    auto sizes = sizes_for(rate);
    if (!sizes) return std::unexpected(sizes.error());
    const std::size_t hops = samples.size() / kHop;
    // A tracking step runs on hop S - 1; with fewer hops there is no period to report, and the
    // frames need not be built (a very high rate would ask for huge ones).
    if (sizes->window == 0 || hops < sizes->step)
        return std::unexpected(failure("no tempo found (audio too short or silent)"));

    const std::size_t w = sizes->window;
    const std::size_t s = sizes->step;
    SpecFlux flux;
    PeakPicker picker;
    aubio_beat::BeatTracking tracker(w, sizes->rho);
    std::vector<double> frame(w, 0.0);
    std::ptrdiff_t p = 0;
    for (std::size_t h = 0; h < hops; ++h) {
        const double onset = flux.process(samples.subspan(h * kHop, kHop));
        if (p == static_cast<std::ptrdiff_t>(s) - 1) {
            tracker.step(frame);
            std::copy(frame.begin() + static_cast<std::ptrdiff_t>(s), frame.end(), frame.begin());
            std::fill(frame.end() - static_cast<std::ptrdiff_t>(s), frame.end(), 0.0);
            p = -1;
        }
        p += 1;
        frame[w - s + static_cast<std::size_t>(p)] = picker.push(onset);
    }
    if (tracker.period() == 0)
        return std::unexpected(failure("no tempo found (audio too short or silent)"));
    const double period = refined_period(tracker.autocorrelation(), tracker.period());
    return 60 / ((period * static_cast<double>(kHop)) / rate);
}

} // namespace quarn_processors::builtin::aubio_tempo
