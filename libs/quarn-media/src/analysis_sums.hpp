#pragma once
// The level pass's sums of squares, kept scaled so that they neither overflow nor lose small
// values over long files, and added in file order exactly as one `add` per value would add them.
// Apart from the pass for their length; only the pass includes them, so they inline into it.
#include "analysis_lanes.hpp"
#include "quarn_media/analysis.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quarn_media::analysis::sums {

// A root mean square kept as scale x sqrt(sum / count): the scaled sum of squares neither
// overflows nor loses small values over long files.
struct ScaledSquares {
    double scale = 0;
    double sum = 0;
    void add(double a) {
        if (a > scale) {
            const double r = scale / a;
            sum = sum * (r * r) + 1;
            scale = a;
        } else {
            const double r = a / scale;
            sum = sum + r * r;
        }
    }
    double rms(std::uint64_t count) const {
        if (count == 0 || scale == 0) return 0;
        return scale * std::sqrt(sum / static_cast<double>(count));
    }
};

struct ChannelWindow {
    ScaledSquares squares;
    std::uint64_t count = 0;
};

// Each channel's magnitudes of a run, b[c * stride + k] for frame k, added to the whole file's
// squares in file order and to each channel's window, exactly as one `add` per value in that
// order would add them. A scale changes only at a value above its channel's window maximum (the
// whole file's maximum is never below one of those); between two such frames the scales hold, so
// the squares are worked out two at a time (the same correctly rounded division, side by side)
// and the additions of the whole file and of each channel, which do not depend on one another,
// go side by side. A scale of zero means that every value so far was zero, and so are these:
// dividing them by one adds the exact zero that leaving them out would.
class RunSquares {
public:
    explicit RunSquares(std::size_t channels)
        : channels_(channels), whole_(kStretch * channels), own_(kStretch * channels) {}

    template <std::size_t kChannels>
    void add(ScaledSquares& whole, ChannelWindow* windows, const double* b, std::size_t stride,
             std::size_t n) {
        const std::size_t channels = kChannels ? kChannels : channels_;
        std::size_t k = 0;
        while (k < n) {
            std::size_t end = k;
            const std::size_t cap = std::min(n, k + kStretch);
            for (; end < cap; ++end) {
                bool rises = false;
                for (std::size_t c = 0; c < channels; ++c)
                    rises |= b[c * stride + end] > windows[c].squares.scale;
                if (rises) break;
            }
            if (end > k) add_held<kChannels>(whole, windows, b, stride, k, end);
            if (end == cap) {
                k = end;
                continue;
            }
            for (std::size_t c = 0; c < channels; ++c) { // the frame with a new maximum
                const double a = b[c * stride + end];
                add_one(whole, a);
                add_one(windows[c].squares, a);
            }
            k = end + 1;
        }
    }

private:
    static constexpr std::size_t kStretch = 64;
    using Pair = double __attribute__((vector_size(16)));

    static void add_one(ScaledSquares& s, double a) {
        if (s.scale == 0 && a == 0) return; // adds nothing
        s.add(a);
    }
    static double divisor(double scale) { return scale == 0 ? 1.0 : scale; }

    static void squares(const double* a, std::size_t n, double s, double* out) {
        const Pair d = {s, s};
        std::size_t k = 0;
        for (; k + 2 <= n; k += 2) {
            Pair v;
            std::memcpy(&v, a + k, sizeof v);
            const Pair r = v / d;
            const Pair q = r * r;
            std::memcpy(out + k, &q, sizeof q);
        }
        for (; k < n; ++k) {
            const double r = a[k] / s;
            out[k] = r * r;
        }
    }

    template <std::size_t kChannels>
    void add_held(ScaledSquares& whole, ChannelWindow* windows, const double* b, std::size_t stride,
                  std::size_t from, std::size_t to) {
        const std::size_t channels = kChannels ? kChannels : channels_;
        const std::size_t n = to - from;
        const double dw = divisor(whole.scale);
        for (std::size_t c = 0; c < channels; ++c) {
            squares(b + c * stride + from, n, dw, whole_.data() + c * kStretch);
            squares(b + c * stride + from, n, divisor(windows[c].squares.scale),
                    own_.data() + c * kStretch);
        }
        double w = whole.sum;
        std::array<double, kMaxChannels> acc;
        for (std::size_t c = 0; c < channels; ++c)
            acc[c] = windows[c].squares.sum;
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t c = 0; c < channels; ++c) {
                w = w + whole_[c * kStretch + k];
                acc[c] = acc[c] + own_[c * kStretch + k];
            }
        for (std::size_t c = 0; c < channels; ++c)
            windows[c].squares.sum = acc[c];
        whole.sum = w;
    }

    std::size_t channels_;
    std::vector<double> whole_; // per channel, the squares against the whole file's scale
    std::vector<double> own_;   // and against the channel's window scale
};

// Magnitudes none of which is above the scale, added to the squares. A scale of zero means that
// every value so far was zero, and so are these: dividing them by one adds the exact zero that
// leaving them out would.
inline void add_held(ScaledSquares& s, const double* a, std::size_t n) {
    if (n == 0) return;
    const double d = s.scale == 0 ? 1.0 : s.scale;
    double sum = s.sum;
    if (sum >= 1 && sum < 0x1p53) {
        int e = 0;
        (void)std::frexp(sum, &e); // sum in [2^(e-1), 2^e), spaced 2^(e-53)
        const double inv = std::ldexp(1.0, 53 - e);
        const double start = sum * inv; // a whole number in [2^52, 2^53)
        const lanes::RoundedSquares run = lanes::rounded_squares(a, n, d, inv);
        if (!run.tie && run.total < 0x1p53 - start) {
            s.sum = (start + run.total) * std::ldexp(1.0, e - 53);
            return;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double r = a[k] / d;
        sum = sum + r * r;
    }
    s.sum = sum;
}

// The whole file's squares alone, given its magnitudes a[0..n) in file order (`top` none smaller
// than the largest of them), exactly as one `add` per value would add them. Between two values
// above the scale the divisor holds, and the additions go by whole spacings of the sum
// (`lanes::rounded_squares`) wherever the sum provably keeps its spacing over them and no square
// ties; elsewhere one after the other.
inline void add_whole(ScaledSquares& s, const double* a, std::size_t n, double top) {
    if (!(top > s.scale)) {
        add_held(s, a, n);
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && !(a[j] > s.scale))
            ++j;
        add_held(s, a + i, j - i);
        if (j == n) break;
        s.add(a[j]); // a new maximum: the sum is rescaled to it
        i = j + 1;
    }
}

} // namespace quarn_media::analysis::sums
