// The look-ahead limiter: per frame the gain that keeps the envelope under the threshold, its
// minimum over the look-ahead window, an instant attack with exponential release, and a moving
// average that smooths the gain curve. The output's own true peak is checked afterwards and the
// threshold tightened (at most four attempts).
#include "quarn_json/saturate.hpp"
#include "quarn_media/master.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace quarn_media::master::limiter {

namespace {

constexpr std::uint64_t kBlock = 32;
constexpr std::uint64_t kContext = 24;
constexpr int kAttempts = 4;

std::uint64_t look_ahead_frames(double rate) {
    return std::max<std::uint64_t>(
        1, quarn_json::saturating_cast<std::uint64_t>(std::round(0.0015 * rate)));
}

} // namespace

std::vector<double> peak_envelope(std::span<const double> interleaved, std::uint32_t channels) {
    if (channels == 0) return {};
    const std::uint64_t frames = interleaved.size() / channels;
    std::vector<double> out(frames, 0.0);
    for (std::uint64_t i = 0; i < frames; i += kBlock) {
        const std::uint64_t end = std::min(i + kBlock, frames);
        const std::uint64_t lo = i > kContext ? i - kContext : 0;
        const std::uint64_t hi = std::min(end + kContext, frames);
        const double peak = level::true_peak::true_peak(
            interleaved.subspan(lo * channels, (hi - lo) * channels), channels);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i),
                  out.begin() + static_cast<std::ptrdiff_t>(end), peak);
    }
    return out;
}

Limited limit(std::span<const double> interleaved, std::uint32_t channels,
              std::span<const double> envelope, double gain, double ceiling, double rate) {
    Limited out;
    if (channels == 0) return out;
    const std::uint64_t frames = interleaved.size() / channels;
    const std::uint64_t look = look_ahead_frames(rate);
    const double release = std::exp(-1 / (0.05 * rate));
    const double base = ceiling * kThresholdFactor;
    double threshold = base;

    std::vector<double> required(frames);
    std::vector<double> held(frames);
    std::vector<double> prefix(frames + 1);
    for (int attempt = 0;; ++attempt) {
        for (std::uint64_t n = 0; n < frames; ++n) {
            const double level = envelope[n] * gain;
            required[n] = level > threshold ? threshold / level : 1.0;
        }
        // Sliding minimum over n - look .. n + look with a monotonic queue of frame indices.
        std::deque<std::uint64_t> window;
        double previous = 1.0;
        const std::uint64_t span_end = frames + look;
        for (std::uint64_t j = 0; j < span_end; ++j) {
            if (j < frames) {
                while (!window.empty() && required[window.back()] >= required[j])
                    window.pop_back();
                window.push_back(j);
            }
            if (j < look) continue;
            const std::uint64_t n = j - look;
            while (window.front() + look < n)
                window.pop_front();
            const double minimum = required[window.front()];
            // Drops are taken at once; recovery towards 1 is exponential.
            previous = std::min(minimum, 1 - (1 - previous) * release);
            held[n] = previous;
        }
        prefix[0] = 0;
        for (std::uint64_t n = 0; n < frames; ++n)
            prefix[n + 1] = prefix[n] + held[n];

        out.samples.resize(interleaved.size());
        double min_gain = 1.0;
        for (std::uint64_t n = 0; n < frames; ++n) {
            const std::uint64_t lo = n > look ? n - look : 0;
            const std::uint64_t hi = std::min(n + look + 1, frames);
            const double smoothed = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
            min_gain = std::min(min_gain, smoothed);
            const double g = gain * smoothed;
            for (std::uint32_t c = 0; c < channels; ++c)
                out.samples[n * channels + c] = interleaved[n * channels + c] * g;
        }

        const double peak = level::true_peak::true_peak(out.samples, channels);
        if (peak > base) {
            const double k = base / peak;
            if (attempt == kAttempts - 1) {
                for (double& s : out.samples)
                    s *= k;
                min_gain *= k;
            } else {
                threshold *= k;
                continue;
            }
        }
        const double reduction = -20 * std::log10(min_gain);
        out.max_reduction_db = reduction == 0 ? 0.0 : reduction;
        return out;
    }
}

} // namespace quarn_media::master::limiter
