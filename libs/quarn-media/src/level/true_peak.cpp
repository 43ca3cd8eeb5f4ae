// The 4x oversampled peak: three interpolation phases of a 24-tap Blackman-windowed sinc between
// every two samples, the samples themselves included, from 0.75 frame before the first frame to
// 1.75 frames after the last.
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
struct Spread {
    alignas(64) double h[kTaps][3][8];
};

const Spread& spread() {
    static const Spread s = [] {
        Spread out{};
        const Coefficients& h = coefficients();
        for (std::size_t i = 0; i < kTaps; ++i)
            for (std::size_t p = 0; p < 3; ++p)
                for (double& v : out.h[i][p])
                    v = h[i][p];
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
// from `stride`.
template <int W, int S>
[[gnu::always_inline]] inline void values_of(const double* x, std::ptrdiff_t s,
                                             std::ptrdiff_t stride, const Spread& hs,
                                             typename Lanes<W>::V out[2]) {
    using V = typename Lanes<W>::V;
    const std::ptrdiff_t step = S != 0 ? S : stride;
    V q[2][3] = {};
    const double* base = x + s - 11 * step;
#pragma GCC unroll 24
    for (std::size_t i = 0; i < kTaps; ++i) {
        V v0, v1, h0, h1, h2;
        std::memcpy(&v0, base + static_cast<std::ptrdiff_t>(i) * step, sizeof v0);
        std::memcpy(&v1, base + static_cast<std::ptrdiff_t>(i) * step + W, sizeof v1);
        std::memcpy(&h0, hs.h[i][0], sizeof h0);
        std::memcpy(&h1, hs.h[i][1], sizeof h1);
        std::memcpy(&h2, hs.h[i][2], sizeof h2);
        q[0][0] += v0 * h0;
        q[0][1] += v0 * h1;
        q[0][2] += v0 * h2;
        q[1][0] += v1 * h0;
        q[1][1] += v1 * h1;
        q[1][2] += v1 * h2;
    }
    for (int u = 0; u < 2; ++u) {
        V c;
        std::memcpy(&c, x + s + u * W, sizeof c);
        V best{};
        for (const V v : {c, q[u][0], q[u][1], q[u][2]}) {
            const V a = v < 0 ? -v : v;
            best = a > best ? a : best;
        }
        out[u] = best;
    }
}

double value_of(const double* x, std::ptrdiff_t s, std::ptrdiff_t stride) {
    const Coefficients& h = coefficients();
    const double* w = x + s - 11 * stride;
    double q1 = 0, q2 = 0, q3 = 0;
    for (std::size_t i = 0; i < kTaps; ++i) {
        const double v = w[static_cast<std::ptrdiff_t>(i) * stride];
        q1 += v * h[i][0];
        q2 += v * h[i][1];
        q3 += v * h[i][2];
    }
    double best = 0;
    for (const double v : {x[s], q1, q2, q3})
        best = above(std::fabs(v), best);
    return best;
}

// The largest of `peak` and the values of samples s0..s1 - 1. A run of samples whose largest
// magnitude times the bound could not raise the peak is not evaluated: a NaN sample gives NaN
// sums, which never count, so it is no reason to evaluate either.
template <int W, int S>
[[gnu::always_inline]] inline double peak_run(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1,
                                              std::ptrdiff_t stride, double peak) {
    using V = typename Lanes<W>::V;
    const Spread& hs = spread();
    const double bound = gain_bound();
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
                V v[2];
                values_of<W, S>(x, s + r, stride, hs, v);
                best = v[0] > best ? v[0] : best;
                best = v[1] > best ? v[1] : best;
            }
            for (int l = 0; l < W; ++l)
                peak = above(best[l], peak);
        }
        s += n;
    }
    for (; s < s1; ++s)
        peak = above(value_of(x, s, stride), peak);
    return peak;
}

// The values of samples s0..s1 - 1 into out[0 .. s1 - s0).
template <int W, int S>
[[gnu::always_inline]] inline void values_run(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1,
                                              std::ptrdiff_t stride, double* out) {
    using V = typename Lanes<W>::V;
    const Spread& hs = spread();
    std::ptrdiff_t s = s0;
    for (; s + 2 * W <= s1; s += 2 * W) {
        V v[2];
        values_of<W, S>(x, s, stride, hs, v);
        std::memcpy(out + (s - s0), v, sizeof v);
    }
    for (; s < s1; ++s)
        out[s - s0] = value_of(x, s, stride);
}

struct Kernels {
    double (*peak)(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1, std::ptrdiff_t stride,
                   double peak);
    void (*values)(const double* x, std::ptrdiff_t s0, std::ptrdiff_t s1, std::ptrdiff_t stride,
                   double* out);
};

double peak_sse2(const double* x, std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t c, double p) {
    return c == 2   ? peak_run<2, 2>(x, a, b, c, p)
           : c == 1 ? peak_run<2, 1>(x, a, b, c, p)
                    : peak_run<2, 0>(x, a, b, c, p);
}
void values_sse2(const double* x, std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t c, double* o) {
    if (c == 2)
        values_run<2, 2>(x, a, b, c, o);
    else if (c == 1)
        values_run<2, 1>(x, a, b, c, o);
    else
        values_run<2, 0>(x, a, b, c, o);
}
constexpr Kernels kSse2{&peak_sse2, &values_sse2};
#if defined(__x86_64__)
[[gnu::target("avx2")]] double peak_avx2(const double* x, std::ptrdiff_t a, std::ptrdiff_t b,
                                         std::ptrdiff_t c, double p) {
    return c == 2   ? peak_run<4, 2>(x, a, b, c, p)
           : c == 1 ? peak_run<4, 1>(x, a, b, c, p)
                    : peak_run<4, 0>(x, a, b, c, p);
}
[[gnu::target("avx2")]] void values_avx2(const double* x, std::ptrdiff_t a, std::ptrdiff_t b,
                                         std::ptrdiff_t c, double* o) {
    if (c == 2)
        values_run<4, 2>(x, a, b, c, o);
    else if (c == 1)
        values_run<4, 1>(x, a, b, c, o);
    else
        values_run<4, 0>(x, a, b, c, o);
}
[[gnu::target("avx512f")]] double peak_avx512(const double* x, std::ptrdiff_t a, std::ptrdiff_t b,
                                              std::ptrdiff_t c, double p) {
    return c == 2   ? peak_run<8, 2>(x, a, b, c, p)
           : c == 1 ? peak_run<8, 1>(x, a, b, c, p)
                    : peak_run<8, 0>(x, a, b, c, p);
}
[[gnu::target("avx512f")]] void values_avx512(const double* x, std::ptrdiff_t a, std::ptrdiff_t b,
                                              std::ptrdiff_t c, double* o) {
    if (c == 2)
        values_run<8, 2>(x, a, b, c, o);
    else if (c == 1)
        values_run<8, 1>(x, a, b, c, o);
    else
        values_run<8, 0>(x, a, b, c, o);
}
constexpr Kernels kAvx2{&peak_avx2, &values_avx2};
constexpr Kernels kAvx512{&peak_avx512, &values_avx512};
constexpr const Kernels* kWide[] = {&kAvx2, &kAvx512};
#else
constexpr const Kernels* kWide[] = {nullptr, nullptr};
#endif

const Kernels* kernels_of_width(int width) {
    return quarn_json::vector_width::of_width(width, &kSse2, kWide[0], kWide[1]);
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<const Kernels*>& chosen() {
    static std::atomic<const Kernels*> kernels =
        quarn_json::vector_width::widest_of(&kSse2, kWide[0], kWide[1]);
    return kernels;
}

// The positions of `frames` frames with zeros around them whose 24 frames reach past either end:
// the 12 at the start (from the frame before the first) and the 13 at the end (to the one after
// the last), evaluated from a copy of their frames between zeros. Each side takes a few more
// positions inside where they exist, so that its samples fill whole vectors: their values are
// the signal's own.
double edges_peak(const double* x, std::ptrdiff_t frames, std::ptrdiff_t c, double peak) {
    const Kernels& k = *chosen().load(std::memory_order_relaxed);
    constexpr std::ptrdiff_t kUnit = 16;             // samples: two vectors of the widest unit
    constexpr std::ptrdiff_t kMost = 13 + kUnit - 1; // positions a side may take
    thread_local std::vector<double> edge, values;
    // Positions first .. last - 1 from the frames from first - 11 on, zeros outside the file.
    const auto from_buffer = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        const std::ptrdiff_t start = first - 11, span = last - first + 23;
        edge.assign(static_cast<std::size_t>(span * c), 0.0);
        for (std::ptrdiff_t f = std::max<std::ptrdiff_t>(start, 0);
             f < std::min(start + span, frames); ++f)
            std::memcpy(edge.data() + (f - start) * c, x + f * c,
                        static_cast<std::size_t>(c) * sizeof(double));
        const std::ptrdiff_t n = (last - first) * c;
        values.resize(static_cast<std::size_t>(n));
        k.values(edge.data(), 11 * c, 11 * c + n, c, values.data());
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
double padded_peak(const double* x, std::ptrdiff_t frames, std::ptrdiff_t c, double peak) {
    if (frames == 0) return peak;
    if (frames >= 24)
        peak =
            chosen().load(std::memory_order_relaxed)->peak(x, 11 * c, (frames - 12) * c, c, peak);
    return edges_peak(x, frames, c, peak);
}

} // namespace

std::vector<double> block_peaks(std::span<const double> interleaved, std::uint32_t channels,
                                std::size_t block, std::size_t context) {
    if (channels == 0 || block == 0) return {};
    const auto c = static_cast<std::ptrdiff_t>(channels);
    const auto frames = static_cast<std::ptrdiff_t>(interleaved.size()) / c;
    const auto b = static_cast<std::ptrdiff_t>(block), ctx = static_cast<std::ptrdiff_t>(context);
    const std::ptrdiff_t blocks = (frames + b - 1) / b;
    std::vector<double> out(static_cast<std::size_t>(blocks));
    const double* x = interleaved.data();
    const auto lo_of = [&](std::ptrdiff_t k) { return std::max<std::ptrdiff_t>(k * b - ctx, 0); };
    const auto hi_of = [&](std::ptrdiff_t k) {
        return std::min(std::min((k + 1) * b, frames) + ctx, frames);
    };
    // Positions lo + 11 .. hi - 13 of a block's stretch read only frames inside it, so they are
    // those of the whole signal: evaluated once for a group of blocks, their values shared by
    // every stretch that holds them.
    constexpr std::ptrdiff_t kGroup = 256;
    std::vector<double> values;
    for (std::ptrdiff_t g = 0; g < blocks; g += kGroup) {
        const std::ptrdiff_t g_end = std::min(blocks, g + kGroup);
        const std::ptrdiff_t p0 = lo_of(g) + 11, p1 = hi_of(g_end - 1) - 12;
        if (p1 > p0) {
            values.resize(static_cast<std::size_t>((p1 - p0) * c));
            chosen().load(std::memory_order_relaxed)->values(x, p0 * c, p1 * c, c, values.data());
        }
        for (std::ptrdiff_t k = g; k < g_end; ++k) {
            const std::ptrdiff_t lo = lo_of(k), hi = hi_of(k);
            double peak = 0;
            for (std::ptrdiff_t s = (lo + 11 - p0) * c; s < (hi - 12 - p0) * c; ++s)
                peak = above(values[static_cast<std::size_t>(s)], peak);
            out[static_cast<std::size_t>(k)] = edges_peak(x + lo * c, hi - lo, c, peak);
        }
    }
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
                    ->peak(work_.data(), first * sc, end * sc, sc, peak_);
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
                       static_cast<std::ptrdiff_t>(interleaved.size() / channels), channels, floor);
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
