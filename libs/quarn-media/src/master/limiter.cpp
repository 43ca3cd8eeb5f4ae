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
    double true_peak = 0;
    return peak_envelope(interleaved, channels, true_peak);
}

std::vector<double> peak_envelope(std::span<const double> interleaved, std::uint32_t channels,
                                  double& true_peak) {
    true_peak = 0;
    if (channels == 0) return {};
    // Each frame's checked peak evaluated once, then the largest of every block's stretch: the
    // signal's own inter-sample peaks there, by both readings the output is checked with, so
    // that the first attempt already holds most of them.
    std::vector<double> out = level::true_peak::frame_peaks(interleaved, channels, true_peak);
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
    // Before block b .. b + w - 1, `sums` holds the prefix sums of the held gains (each over the
    // frames before its index) from index b - 2 look on: the block's frames complete the windows
    // of frames b - look .. b + w - look - 1, which reach back that far. Indices below 0 are not
    // read: the windows there are clipped at the start.
    std::vector<double> sums(2 * w), current(w), next(w), suffix(w), start(w);
    // Every sample is written below: a reused buffer of the right size is taken as it is.
    if (out.samples.size() != interleaved.size()) {
        out.samples = {};
        on_huge_pages(out.samples, interleaved.size());
    }
    const double* const x = interleaved.data();
    double* const y = out.samples.data();
    const double width = static_cast<double>(w);
    for (int attempt = 0;; ++attempt) {
        // The required gains of frames from - look .. from - look + w - 1; outside the signal 1,
        // above every requirement.
        const auto required_from = [&](std::uint64_t from, double* q) {
            const auto f = static_cast<std::int64_t>(from), l = static_cast<std::int64_t>(look);
            const auto first = std::clamp<std::int64_t>(l - f, 0, static_cast<std::int64_t>(w));
            const auto end = std::clamp<std::int64_t>(l + static_cast<std::int64_t>(frames) - f,
                                                      first, static_cast<std::int64_t>(w));
            std::fill(q, q + first, 1.0);
            if (end > first) {
                const double* e = envelope.data() + (f + first - l);
                for (std::int64_t k = first; k < end; ++k) {
                    const double level = e[k - first] * gain;
                    q[k] = level > threshold ? threshold / level : 1.0;
                }
            }
            std::fill(q + end, q + static_cast<std::int64_t>(w), 1.0);
        };
        double min_gain = 1.0;
        // Frame n's output from the smoothed gain: the mean of the held gains over
        // n - look .. n + look, the window clipped to the signal, from the prefix sums at lo and
        // hi, which `at` finds.
        const auto emit = [&](std::uint64_t n, std::uint64_t hi, const auto& at) {
            const std::uint64_t lo = n > look ? n - look : 0;
            const double a = (at(hi) - at(lo)) / static_cast<double>(hi - lo);
            min_gain = std::min(min_gain, a);
            const double g = gain * a;
            for (std::uint32_t c = 0; c < channels; ++c)
                y[n * channels + c] = x[n * channels + c] * g;
        };
        double previous = 1.0, total = 0.0;
        required_from(0, next.data());
        // The window from n spans the rest of n's block (its minimum from the end) and the start
        // of the next block (its minimum from the start).
        for (std::uint64_t block = 0; block < frames; block += w) {
            std::swap(current, next);
            required_from(block + w, next.data());
            double m = 1.0;
            for (std::uint64_t k = w; k-- > 0;)
                suffix[k] = m = std::min(m, current[k]);
            m = 1.0;
            for (std::uint64_t k = 0; k < w; ++k)
                start[k] = m = std::min(m, next[k]);
            // sums[i] is the prefix sum at index block - 2 look + i; the block's start is at
            // 2 look.
            double* const s = sums.data() + 2 * look;
            s[0] = total;
            const std::uint64_t count = std::min(block + w, frames) - block;
            // Drops are taken at once; recovery towards 1 is exponential.
            previous = std::min(suffix[0], 1 - (1 - previous) * release);
            s[1] = total += previous;
            for (std::uint64_t k = 1; k < count; ++k) {
                previous =
                    std::min(std::min(suffix[k], start[k - 1]), 1 - (1 - previous) * release);
                s[k + 1] = total += previous;
            }
            // The frames whose windows end in this block: block - look .. block + count - look - 1.
            const std::uint64_t first = block > look ? block - look : 0;
            const std::uint64_t end = block + count > look ? block + count - look : 0;
            const auto at = [&](std::uint64_t i) {
                return s[static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(block)];
            };
            std::uint64_t n = first;
            for (; n < std::min(end, look); ++n)
                emit(n, n + look + 1, at);
            // Whole windows: the same divisor throughout, in one loop the compiler can widen.
            if (n >= end) {
            } else if (channels == 2) {
                const double* lo = s - static_cast<std::ptrdiff_t>(block + look - n);
                const double* hi = lo + w;
                double least = min_gain;
                for (std::uint64_t j = 0; n + j < end; ++j) {
                    const double a = (hi[j] - lo[j]) / width;
                    least = std::min(least, a);
                    const double g = gain * a;
                    y[2 * (n + j)] = x[2 * (n + j)] * g;
                    y[2 * (n + j) + 1] = x[2 * (n + j) + 1] * g;
                }
                min_gain = least;
            } else {
                for (std::uint64_t j = 0; n + j < end; ++j)
                    emit(n + j, n + j + look + 1, at);
            }
            // The last 2 look + 1 prefix sums go to the front for the next block.
            std::copy(sums.data() + count, sums.data() + count + 2 * look + 1, sums.data());
        }
        // The frames whose windows reach past the end.
        {
            const std::uint64_t last_block = frames == 0 ? 0 : (frames - 1) / w * w;
            const std::uint64_t count = frames - last_block;
            // After the copy, sums[i] is the prefix sum at index last_block + count - 2 look + i.
            const std::uint64_t origin = last_block + count;
            const auto at = [&](std::uint64_t i) { return sums[i + 2 * look - origin]; };
            for (std::uint64_t n = frames > look ? frames - look : 0; n < frames; ++n)
                emit(n, frames, at);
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
