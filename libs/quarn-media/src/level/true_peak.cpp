// The 4x oversampled peak: three interpolation phases of a 24-tap Blackman-windowed sinc between
// every two samples, the samples themselves included, from 0.75 frame before the first frame to
// 1.75 frames after the last. The checked reading adds the three phases of the 49-tap
// Hann-windowed sinc at four times the rate that common meters (libebur128) interpolate with:
// its passband ripple reads some high tones up to a tenth of a dB above this meter, while this
// one reads broadband peaks higher, so a result held under a ceiling by both passes either.
#include "quarn_media/level.hpp"

#include "quarn_json/vector_width.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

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

// The checking interpolator's phases 0.25, 0.5 and 0.75 in the same 24-frame window: its 49
// taps at four times the rate (delay 24) give phase p the 12 frames 5 before to 6 after, taps
// 6 .. 17 of the window; the other taps are 0. Its phase 0 is the sample itself.
constexpr std::size_t kCheckFirst = 6, kCheckEnd = 18;

Coefficients make_check_coefficients() {
    Coefficients c{};
    constexpr double pi = std::numbers::pi;
    for (std::size_t p = 1; p < 4; ++p) {
        for (std::size_t r = 0; r < 12; ++r) {
            const std::size_t j = p + 4 * r;
            const double m = static_cast<double>(j) - 24.0;
            const double window = 0.5 * (1 - std::cos(2 * pi * static_cast<double>(j) / 48));
            c[17 - r][p - 1] = window * std::sin(m * pi / 4) / (m * pi / 4);
        }
    }
    return c;
}

const Coefficients& check_coefficients() {
    static const Coefficients c = make_check_coefficients();
    return c;
}

// No phase can interpolate more than this times the largest sample of its window (the largest
// sum of absolute coefficients, with room for the rounding of 24 products). Never below 1, so
// the samples themselves are covered too. `checked` takes the checking phases in as well.
double gain_bound(bool checked) {
    static const auto bounds = [] {
        const auto largest_of = [](const Coefficients& h, double largest) {
            for (std::size_t p = 0; p < 3; ++p) {
                double sum = 0;
                for (std::size_t i = 0; i < kTaps; ++i)
                    sum += std::fabs(h[i][p]);
                largest = std::max(largest, sum);
            }
            return largest;
        };
        const double own = largest_of(coefficients(), 1.0);
        const double both = largest_of(check_coefficients(), own);
        return std::array<double, 2>{own * (1 + 1e-9), both * (1 + 1e-9)};
    }();
    return bounds[checked ? 1 : 0];
}

// A larger value replaces the peak; a NaN never does (as in the meter's comparison).
inline double above(double v, double peak) {
    return v > peak ? v : peak;
}

template <int W> struct Lanes;
template <> struct Lanes<2> { using V = double __attribute__((vector_size(16))); };
template <> struct Lanes<4> { using V = double __attribute__((vector_size(32))); };
template <> struct Lanes<8> { using V = double __attribute__((vector_size(64))); };

// Every coefficient repeated across the widest vector, so that a product reads it from memory
// as a whole vector.
// The checking phases follow the meter's three.
struct Spread {
    alignas(64) double h[kTaps][6][8];
};

const Spread& spread() {
    static const Spread s = [] {
        Spread out{};
        const Coefficients& h = coefficients();
        const Coefficients& g = check_coefficients();
        for (std::size_t i = 0; i < kTaps; ++i)
            for (std::size_t p = 0; p < 3; ++p)
                for (std::size_t l = 0; l < 8; ++l) {
                    out.h[i][p][l] = h[i][p];
                    out.h[i][p + 3][l] = g[i][p];
                }
        return out;
    }();
    return s;
}

// The value of interleaved sample s (at frame s / stride): the largest magnitude of the sample
// and of its three phases towards the next frame, each the sum over the frames 11 before to 12
// after in ascending tap order with every product and sum rounded on its own, as the meter's
// frame by frame evaluation makes it; NaN never counts. Every x[s + stride * (i - 11)] must be
// readable. Two vectors of W samples from s side by side. S is the stride when it is known when
// compiling (one or two channels), which keeps every tap's address a constant offset; 0 reads it
// from `stride`. C adds the checking phases (the larger value counts).
// The phases kPhase .. kPhase + 2 of one interpolator over its taps kFirst .. kEnd - 1 of the
// window from `base`, each magnitude taken into `best`, for two vectors side by side.
template <int W, int S, std::size_t kFirst, std::size_t kEnd, int kPhase>
[[gnu::always_inline]] inline void phase_peaks(const double* base, std::ptrdiff_t step,
                                               const Spread& hs, typename Lanes<W>::V best[2]) {
    using V = typename Lanes<W>::V;
    V q[2][3] = {};
#pragma GCC unroll 24
    for (std::size_t i = kFirst; i < kEnd; ++i) {
        V v0, v1, h0, h1, h2;
        std::memcpy(&v0, base + static_cast<std::ptrdiff_t>(i) * step, sizeof v0);
        std::memcpy(&v1, base + static_cast<std::ptrdiff_t>(i) * step + W, sizeof v1);
        std::memcpy(&h0, hs.h[i][kPhase], sizeof h0);
        std::memcpy(&h1, hs.h[i][kPhase + 1], sizeof h1);
        std::memcpy(&h2, hs.h[i][kPhase + 2], sizeof h2);
        q[0][0] += v0 * h0;
        q[0][1] += v0 * h1;
        q[0][2] += v0 * h2;
        q[1][0] += v1 * h0;
        q[1][1] += v1 * h1;
        q[1][2] += v1 * h2;
    }
    for (int u = 0; u < 2; ++u)
        for (const V v : q[u]) {
            const V a = v < 0 ? -v : v;
            best[u] = a > best[u] ? a : best[u];
        }
}

// `own` takes the meter's own values on the way.
template <int W, int S, bool C>
[[gnu::always_inline]] inline void
values_of(const double* x, std::ptrdiff_t s, std::ptrdiff_t stride, const Spread& hs,
          typename Lanes<W>::V out[2], typename Lanes<W>::V own[2]) {
    using V = typename Lanes<W>::V;
    const std::ptrdiff_t step = S != 0 ? S : stride;
    for (int u = 0; u < 2; ++u) {
        V c;
        std::memcpy(&c, x + s + u * W, sizeof c);
        const V a = c < 0 ? -c : c;
        out[u] = V{};
        out[u] = a > out[u] ? a : out[u];
    }
    const double* base = x + s - 11 * step;
    phase_peaks<W, S, 0, kTaps, 0>(base, step, hs, out);
    own[0] = out[0];
    own[1] = out[1];
    if constexpr (C) phase_peaks<W, S, kCheckFirst, kCheckEnd, 3>(base, step, hs, out);
}

template <bool C>
double value_of(const double* x, std::ptrdiff_t s, std::ptrdiff_t stride, double* own = nullptr) {
    const Spread& hs = spread();
    constexpr int kPhases = C ? 6 : 3;
    const double* w = x + s - 11 * stride;
    double q[kPhases] = {};
    for (std::size_t i = 0; i < kTaps; ++i) {
        const double v = w[static_cast<std::ptrdiff_t>(i) * stride];
        const int phases = C && i >= kCheckFirst && i < kCheckEnd ? kPhases : 3;
        for (int p = 0; p < phases; ++p)
            q[p] += v * hs.h[i][p][0];
    }
    double best = above(std::fabs(x[s]), 0.0);
    for (int p = 0; p < kPhases; ++p) {
        if (p == 3 && own != nullptr) *own = best;
        best = above(std::fabs(q[p]), best);
    }
    if (!C && own != nullptr) *own = best;
    return best;
}

// The largest of `peak` and the values of samples s0..s1 - 1. A run of samples whose largest
// magnitude times the bound could not raise the peak is not evaluated: a NaN sample gives NaN
// sums, which never count, so it is no reason to evaluate either.
template <int W, int S, bool C>
[[gnu::always_inline]] inline double peak_run(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1,
                                              std::ptrdiff_t stride, double peak) {
    using V = typename Lanes<W>::V;
    const Spread& hs = spread();
    const double bound = gain_bound(C);
    constexpr std::ptrdiff_t kRun = 8 * W; // samples judged together against the bound
    std::ptrdiff_t s = s0;
    for (; s + 2 * W <= s1;) {
        const std::ptrdiff_t n = std::min<std::ptrdiff_t>(kRun, (s1 - s) / (2 * W) * (2 * W));
        // The samples every lane of the run reads.
        const double* from = x + s - 11 * stride;
        const std::ptrdiff_t span = n + 23 * stride;
        V big{};
        std::ptrdiff_t k = 0;
        for (; k + W <= span; k += W) {
            V v;
            std::memcpy(&v, from + k, sizeof v);
            const V a = v < 0 ? -v : v;
            big = a > big ? a : big;
        }
        double largest = 0;
        for (int l = 0; l < W; ++l)
            largest = above(big[l], largest);
        for (; k < span; ++k)
            largest = above(std::fabs(from[k]), largest);
        if (largest * bound > peak) {
            V best = V{} + peak;
            for (std::ptrdiff_t r = 0; r < n; r += 2 * W) {
                V v[2], own[2];
                values_of<W, S, C>(x, s + r, stride, hs, v, own);
                best = v[0] > best ? v[0] : best;
                best = v[1] > best ? v[1] : best;
            }
            for (int l = 0; l < W; ++l)
                peak = above(best[l], peak);
        }
        s += n;
    }
    for (; s < s1; ++s)
        peak = above(value_of<C>(x, s, stride), peak);
    return peak;
}

// The values of samples s0..s1 - 1 into out[0 .. s1 - s0); the largest of `peak` and their values
// by the meter's own interpolator alone.
template <int W, int S, bool C>
[[gnu::always_inline]] inline double values_run(const double* x, std::ptrdiff_t s0,
                                                std::ptrdiff_t s1, std::ptrdiff_t stride,
                                                double* out, double peak) {
    using V = typename Lanes<W>::V;
    const Spread& hs = spread();
    V best = V{} + peak;
    std::ptrdiff_t s = s0;
    for (; s + 2 * W <= s1; s += 2 * W) {
        V v[2], own[2];
        values_of<W, S, C>(x, s, stride, hs, v, own);
        std::memcpy(out + (s - s0), v, sizeof v);
        best = own[0] > best ? own[0] : best;
        best = own[1] > best ? own[1] : best;
    }
    for (int l = 0; l < W; ++l)
        peak = above(best[l], peak);
    for (; s < s1; ++s) {
        double own = 0;
        out[s - s0] = value_of<C>(x, s, stride, &own);
        peak = above(own, peak);
    }
    return peak;
}

using PeakFn = double (*)(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1,
                          std::ptrdiff_t stride, double peak);
using ValuesFn = double (*)(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1,
                            std::ptrdiff_t stride, double* out, double peak);

// Index 0 the meter's own reading, 1 the checked one.
struct Kernels {
    PeakFn peak[2];
    ValuesFn values[2];
};

// The stride is a constant for one and two channels.
#define QUARN_TRUE_PEAK_KERNELS(W, SUFFIX, TARGET)                                                 \
    template <bool C>                                                                              \
    TARGET double peak_##SUFFIX(const double* x, std::ptrdiff_t a, std::ptrdiff_t b,               \
                                std::ptrdiff_t c, double p) {                                      \
        return c == 2   ? peak_run<W, 2, C>(x, a, b, c, p)                                         \
               : c == 1 ? peak_run<W, 1, C>(x, a, b, c, p)                                         \
                        : peak_run<W, 0, C>(x, a, b, c, p);                                        \
    }                                                                                              \
    template <bool C>                                                                              \
    TARGET double values_##SUFFIX(const double* x, std::ptrdiff_t a, std::ptrdiff_t b,             \
                                  std::ptrdiff_t c, double* o, double p) {                         \
        return c == 2   ? values_run<W, 2, C>(x, a, b, c, o, p)                                    \
               : c == 1 ? values_run<W, 1, C>(x, a, b, c, o, p)                                    \
                        : values_run<W, 0, C>(x, a, b, c, o, p);                                   \
    }                                                                                              \
    constexpr Kernels k##SUFFIX{{&peak_##SUFFIX<false>, &peak_##SUFFIX<true>},                     \
                                {&values_##SUFFIX<false>, &values_##SUFFIX<true>}};

QUARN_TRUE_PEAK_KERNELS(2, Sse2, )
#if defined(__x86_64__)
QUARN_TRUE_PEAK_KERNELS(4, Avx2, [[gnu::target("avx2")]])
QUARN_TRUE_PEAK_KERNELS(8, Avx512, [[gnu::target("avx512f")]])
constexpr const Kernels* kWide[] = {&kAvx2, &kAvx512};
#else
constexpr const Kernels* kWide[] = {nullptr, nullptr};
#endif
#undef QUARN_TRUE_PEAK_KERNELS

const Kernels* kernels_of_width(int width) {
    return quarn_json::vector_width::of_width(width, &kSse2, kWide[0], kWide[1]);
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<const Kernels*>& chosen() {
    static std::atomic<const Kernels*> kernels =
        quarn_json::vector_width::widest_of(&kSse2, kWide[0], kWide[1]);
    return kernels;
}

// The values of positions first .. last - 1 of `frames` frames with zeros around them, into
// `out`, from a copy of their frames between zeros (for the positions whose 24 frames reach past
// either end); the largest of `peak` and their values by the meter's own interpolator.
double padded_values(const double* x, std::ptrdiff_t frames, std::ptrdiff_t c, std::ptrdiff_t first,
                     std::ptrdiff_t last, int checked, std::vector<double>& out, double peak = 0) {
    thread_local std::vector<double> edge;
    const std::ptrdiff_t start = first - 11, span = last - first + 23;
    edge.assign(static_cast<std::size_t>(span * c), 0.0);
    for (std::ptrdiff_t f = std::max<std::ptrdiff_t>(start, 0); f < std::min(start + span, frames);
         ++f)
        std::memcpy(edge.data() + (f - start) * c, x + f * c,
                    static_cast<std::size_t>(c) * sizeof(double));
    const std::ptrdiff_t n = (last - first) * c;
    out.resize(static_cast<std::size_t>(n));
    return chosen()
        .load(std::memory_order_relaxed)
        ->values[checked](edge.data(), 11 * c, 11 * c + n, c, out.data(), peak);
}

// The positions of `frames` frames with zeros around them whose 24 frames reach past either end:
// the 12 at the start (from the frame before the first) and the 13 at the end (to the one after
// the last). Each side takes a few more positions inside where they exist, so that its samples
// fill whole vectors: their values are the signal's own.
double edges_peak(const double* x, std::ptrdiff_t frames, std::ptrdiff_t c, int checked,
                  double peak) {
    constexpr std::ptrdiff_t kUnit = 16;             // samples: two vectors of the widest unit
    constexpr std::ptrdiff_t kMost = 13 + kUnit - 1; // positions a side may take
    thread_local std::vector<double> values;
    const auto from_buffer = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        padded_values(x, frames, c, first, last, checked, values);
        for (const double v : values)
            peak = above(v, peak);
    };
    // Whole vectors of positions from `first` on, as far as the positions go, at least `need`.
    const auto filled = [&](std::ptrdiff_t need, std::ptrdiff_t room) {
        const std::ptrdiff_t whole = ((need * c + kUnit - 1) / kUnit * kUnit + c - 1) / c;
        return std::min({whole, room, kMost});
    };
    // Positions -1 .. 10 (no further than the end, the one after the last frame); positions
    // frames - 12 .. frames (none before the start).
    const std::ptrdiff_t head = std::min<std::ptrdiff_t>(12, frames + 2);
    from_buffer(-1, -1 + std::max(head, filled(head, frames + 2)));
    const std::ptrdiff_t tail = std::min<std::ptrdiff_t>(13, frames + 2);
    from_buffer(frames + 1 - std::max(tail, filled(tail, frames + 2)), frames + 1);
    return peak;
}

// The larger of `peak` and the true peak of the frames with zeros around them: the positions
// whose 24 frames lie inside (11 .. frames - 13) are read in place, the others from the edges.
double padded_peak(const double* x, std::ptrdiff_t frames, std::ptrdiff_t c, int checked,
                   double peak) {
    if (frames == 0) return peak;
    if (frames >= 24)
        peak = chosen()
                   .load(std::memory_order_relaxed)
                   ->peak[checked](x, 11 * c, (frames - 12) * c, c, peak);
    return edges_peak(x, frames, c, checked, peak);
}

} // namespace

std::vector<double> frame_peaks(std::span<const double> interleaved, std::uint32_t channels) {
    double true_peak = 0;
    return frame_peaks(interleaved, channels, true_peak);
}

std::vector<double> frame_peaks(std::span<const double> interleaved, std::uint32_t channels,
                                double& true_peak) {
    true_peak = 0;
    if (channels == 0) return {};
    const auto c = static_cast<std::ptrdiff_t>(channels);
    const auto frames = static_cast<std::ptrdiff_t>(interleaved.size()) / c;
    std::vector<double> out(static_cast<std::size_t>(frames));
    if (frames == 0) return out;
    const double* x = interleaved.data();
    // The largest of each frame's channels from values of positions first .. last - 1; the
    // positions before the first frame and after the last count to the frame beside them.
    const auto take = [&](std::ptrdiff_t first, std::ptrdiff_t last, const double* values) {
        for (std::ptrdiff_t f = first; f < last; ++f) {
            double& peak =
                out[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(f, 0, frames - 1))];
            for (std::ptrdiff_t k = 0; k < c; ++k)
                peak = above(values[(f - first) * c + k], peak);
        }
    };
    // The frames whose windows lie inside, in pieces that stay in the cache.
    const std::ptrdiff_t inner_first = std::min<std::ptrdiff_t>(11, frames);
    const std::ptrdiff_t inner_last = std::max(inner_first, frames - 12);
    constexpr std::ptrdiff_t kPiece = 4096;
    std::vector<double> values;
    for (std::ptrdiff_t f = inner_first; f < inner_last; f += kPiece) {
        const std::ptrdiff_t to = std::min(f + kPiece, inner_last);
        values.resize(static_cast<std::size_t>((to - f) * c));
        true_peak = chosen()
                        .load(std::memory_order_relaxed)
                        ->values[1](x, f * c, to * c, c, values.data(), true_peak);
        take(f, to, values.data());
    }
    true_peak = padded_values(x, frames, c, -1, inner_first, 1, values, true_peak);
    take(-1, inner_first, values.data());
    true_peak = padded_values(x, frames, c, inner_last, frames + 1, 1, values, true_peak);
    take(inner_last, frames + 1, values.data());
    return out;
}

TruePeakMeter::TruePeakMeter(std::uint32_t channels)
    : channels_(channels), tail_(std::size_t{channels} * (kTaps - 1), 0.0) {}

void TruePeakMeter::push(const double* frame) {
    push_interleaved({frame, channels_});
}

void TruePeakMeter::push_interleaved(std::span<const double> samples) {
    if (channels_ == 0) return;
    const std::size_t c = channels_;
    const std::size_t n = samples.size() / c;
    if (n == 0) return;
    const std::size_t kept = (kTaps - 1) * c;
    work_.resize(kept + n * c);
    std::memcpy(work_.data(), tail_.data(), kept * sizeof(double));
    std::memcpy(work_.data() + kept, samples.data(), n * c * sizeof(double));
    // Frame fed_ + k completes the window of the position 12 frames before it; the first
    // position is one frame before the file. In work_, frame f sits at f - (fed_ - 23).
    const auto sc = static_cast<std::ptrdiff_t>(c);
    const std::ptrdiff_t first = fed_ >= 11 ? 11 : 22 - static_cast<std::ptrdiff_t>(fed_);
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(n) + 11;
    if (end > first)
        peak_ = chosen()
                    .load(std::memory_order_relaxed)
                    ->peak[0](work_.data(), first * sc, end * sc, sc, peak_);
    std::memcpy(tail_.data(), work_.data() + n * c, kept * sizeof(double));
    fed_ += n;
}

double TruePeakMeter::finish() {
    if (channels_ == 0) return 0;
    // Frames after the end count as zeros: 13 of them reach the position one frame past it.
    push_interleaved(std::vector<double>(std::size_t{channels_} * 13, 0.0));
    return peak_;
}

double true_peak(std::span<const double> interleaved, std::uint32_t channels) {
    return peak_above(interleaved, channels, 0.0);
}

double peak_above(std::span<const double> interleaved, std::uint32_t channels, double floor) {
    if (channels == 0) return floor;
    return padded_peak(interleaved.data(),
                       static_cast<std::ptrdiff_t>(interleaved.size() / channels), channels, 0,
                       floor);
}

double checked_peak_above(std::span<const double> interleaved, std::uint32_t channels,
                          double floor) {
    if (channels == 0) return floor;
    return padded_peak(interleaved.data(),
                       static_cast<std::ptrdiff_t>(interleaved.size() / channels), channels, 1,
                       floor);
}

namespace detail {

bool use_width(int width) {
    if (width == 0) {
        for (const int widest : {8, 4})
            if (use_width(widest)) return true;
        width = 2;
    }
    const Kernels* k = kernels_of_width(width);
    if (k == nullptr) return false;
    chosen().store(k, std::memory_order_relaxed);
    return true;
}

} // namespace detail

} // namespace quarn_media::level::true_peak
