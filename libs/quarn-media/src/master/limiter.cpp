// The look-ahead limiter: per frame the gain that keeps the envelope under the threshold, its
// minimum over the look-ahead window, an instant attack with exponential release, and a moving
// average that smooths the gain curve. The output's own checked true peak (the meter's reading
// and the common meters' one, the larger) is measured afterwards and the threshold tightened (at
// most four attempts); an over of 0.01 dB or less is scaled off at once.
#include "quarn_json/saturate.hpp"
#include "quarn_media/master.hpp"
#include "quarn_storage/huge_pages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quarn_media::master::limiter {

namespace {

constexpr std::uint64_t kBlock = 32;
constexpr std::uint64_t kContext = 24;
constexpr int kAttempts = 4;
constexpr double kSmallOver = 0.9988493699365052; // 0.01 dB

// `n` values on huge pages where the system has them: a four-minute master holds several buffers
// of some 90 MB, whose first touch page by page took a tenth of its time.
template <class T> void on_huge_pages(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    quarn_storage::memory::prefer_huge_pages(v.data(), n * sizeof(T));
    v.resize(n);
}

std::uint64_t look_ahead_frames(double rate) {
    return std::max<std::uint64_t>(
        1, quarn_json::saturating_cast<std::uint64_t>(std::round(0.0015 * rate)));
}

} // namespace

std::vector<double> peak_envelope(std::span<const double> interleaved, std::uint32_t channels) {
    if (channels == 0) return {};
    // Each frame's checked peak evaluated once, then the largest of every block's stretch: the
    // signal's own inter-sample peaks there, by both readings the output is checked with, so
    // that the first attempt already holds most of them.
    std::vector<double> out = level::true_peak::frame_peaks(interleaved, channels);
    const std::uint64_t frames = out.size();
    std::vector<double> block_peak((frames + kBlock - 1) / kBlock);
    for (std::uint64_t b = 0; b < block_peak.size(); ++b) {
        const std::uint64_t lo = b * kBlock > kContext ? b * kBlock - kContext : 0;
        const std::uint64_t hi = std::min(frames, (b + 1) * kBlock + kContext);
        block_peak[b] = *std::max_element(out.begin() + static_cast<std::ptrdiff_t>(lo),
                                          out.begin() + static_cast<std::ptrdiff_t>(hi));
    }
    for (std::uint64_t i = 0; i < frames; ++i)
        out[i] = block_peak[i / kBlock];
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

    // `required` holds each frame's gain until the held gains are made, then their prefix sums.
    std::vector<double> required, held;
    on_huge_pages(required, frames + 1);
    on_huge_pages(held, frames);
    on_huge_pages(out.samples, interleaved.size());
    std::vector<double>& prefix = required;
    std::vector<double> suffix(2 * look + 1), start(2 * look + 1);
    for (int attempt = 0;; ++attempt) {
        for (std::uint64_t n = 0; n < frames; ++n) {
            const double level = envelope[n] * gain;
            required[n] = level > threshold ? threshold / level : 1.0;
        }
        // The minimum over n - look .. n + look, by blocks of the window's width w: the window
        // from n spans the rest of n's block (its minimum from the end) and the start of the
        // next block (its minimum from the start). Past both ends the values are 1, above
        // every requirement.
        const std::uint64_t w = 2 * look + 1;
        const auto at = [&](std::uint64_t padded) {
            return padded < look || padded - look >= frames ? 1.0 : required[padded - look];
        };
        double previous = 1.0;
        for (std::uint64_t block = 0; block < frames; block += w) {
            const std::uint64_t n_end = std::min(block + w, frames);
            double m = 1.0;
            for (std::uint64_t k = block + w; k-- > block;)
                suffix[k - block] = m = std::min(m, at(k));
            m = 1.0;
            for (std::uint64_t k = block + w; k < block + 2 * w; ++k)
                start[k - block - w] = m = std::min(m, at(k));
            for (std::uint64_t n = block; n < n_end; ++n) {
                const double minimum =
                    n == block ? suffix[0] : std::min(suffix[n - block], start[n - block - 1]);
                // Drops are taken at once; recovery towards 1 is exponential.
                previous = std::min(minimum, 1 - (1 - previous) * release);
                held[n] = previous;
            }
        }
        prefix[0] = 0;
        for (std::uint64_t n = 0; n < frames; ++n)
            prefix[n + 1] = prefix[n] + held[n];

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

        // Only whether the output passes the threshold matters, and by how much when it does.
        const double peak = level::true_peak::checked_peak_above(out.samples, channels, base);
        if (peak > base) {
            const double k = base / peak;
            // An over of a hundredth of a dB or less comes back about as large from a tighter
            // threshold (the smoothing makes it, not the threshold), so each attempt would cost a
            // pass for nothing: the whole output is turned down instead, by no more loudness than
            // the passes' tolerance leaves room for.
            if (attempt == kAttempts - 1 || k >= kSmallOver) {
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
