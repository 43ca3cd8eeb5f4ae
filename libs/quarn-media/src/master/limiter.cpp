// The look-ahead limiter: per frame the gain that keeps the envelope under the threshold, its
// minimum over the look-ahead window, an instant attack with exponential release, and a moving
// average that smooths the gain curve. The output's own checked true peak (the meter's reading
// and the common meters' one, the larger) is measured afterwards and the threshold tightened (at
// most four attempts); an over of 0.01 dB or less is scaled off at once.
#include "quarn_json/saturate.hpp"
#include "quarn_media/master.hpp"
#include "quarn_storage/huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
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
    return limit(interleaved, channels, envelope, gain, ceiling, rate, Limited{});
}

Limited limit(std::span<const double> interleaved, std::uint32_t channels,
              std::span<const double> envelope, double gain, double ceiling, double rate,
              Limited reused) {
    Limited out;
    out.samples = std::move(reused.samples);
    if (channels == 0) {
        out.samples.clear();
        return out;
    }
    const std::uint64_t frames = interleaved.size() / channels;
    const std::uint64_t look = look_ahead_frames(rate);
    const double release = std::exp(-1 / (0.05 * rate));
    const double base = ceiling * kThresholdFactor;
    double threshold = base;
    // The minimum over n - look .. n + look goes by blocks of the window's width w.
    const std::uint64_t w = 2 * look + 1;
    // The prefix sums of the held gains that the mean of a window still needs, by frame index
    // modulo a power of two above the window's width.
    const std::uint64_t ring = std::bit_ceil(w + 2);
    const std::uint64_t mask = ring - 1;
    std::vector<double> sums(ring), current(w), next(w), suffix(w), start(w);
    // Every sample is written below: a reused buffer of the right size is taken as it is.
    if (out.samples.size() != interleaved.size()) {
        out.samples = {};
        on_huge_pages(out.samples, interleaved.size());
    }
    const double* const x = interleaved.data();
    double* const y = out.samples.data();
    for (int attempt = 0;; ++attempt) {
        // Each frame's required gain; past both ends 1, above every requirement.
        const auto required_of = [&](std::uint64_t padded) {
            if (padded < look || padded - look >= frames) return 1.0;
            const double level = envelope[padded - look] * gain;
            return level > threshold ? threshold / level : 1.0;
        };
        double min_gain = 1.0;
        // The output of frame n from the prefix sums up to the window's end `hi`: the smoothed
        // gain is the mean of the held gains over n - look .. n + look, clipped to the signal.
        const auto emit = [&](std::uint64_t n, std::uint64_t hi) {
            const std::uint64_t lo = n > look ? n - look : 0;
            const double a = (sums[hi & mask] - sums[lo & mask]) / static_cast<double>(hi - lo);
            min_gain = std::min(min_gain, a);
            const double g = gain * a;
            for (std::uint32_t c = 0; c < channels; ++c)
                y[n * channels + c] = x[n * channels + c] * g;
        };
        double previous = 1.0, total = 0.0;
        sums[0] = 0.0;
        for (std::uint64_t k = 0; k < w; ++k)
            next[k] = required_of(k);
        // The window from n spans the rest of n's block (its minimum from the end) and the start
        // of the next block (its minimum from the start).
        for (std::uint64_t block = 0; block < frames; block += w) {
            std::swap(current, next);
            for (std::uint64_t k = 0; k < w; ++k)
                next[k] = required_of(block + w + k);
            double m = 1.0;
            for (std::uint64_t k = w; k-- > 0;)
                suffix[k] = m = std::min(m, current[k]);
            m = 1.0;
            for (std::uint64_t k = 0; k < w; ++k)
                start[k] = m = std::min(m, next[k]);
            const std::uint64_t n_end = std::min(block + w, frames);
            for (std::uint64_t n = block; n < n_end; ++n) {
                const std::uint64_t k = n - block;
                const double minimum = k == 0 ? suffix[0] : std::min(suffix[k], start[k - 1]);
                // Drops are taken at once; recovery towards 1 is exponential.
                previous = std::min(minimum, 1 - (1 - previous) * release);
                total += previous;
                sums[(n + 1) & mask] = total;
                // The window of frame n - look ends here.
                if (n >= look) emit(n - look, n + 1);
            }
        }
        for (std::uint64_t n = frames > look ? frames - look : 0; n < frames; ++n)
            emit(n, frames);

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
