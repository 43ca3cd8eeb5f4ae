#include "analysis_lanes.hpp"

#include "quarn_media/analysis.hpp"

#include "quarn_json/vector_width.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>

namespace quarn_media::analysis {

namespace lanes {

namespace {

template <int W> struct Lanes;
template <> struct Lanes<2> {
    using D = double __attribute__((vector_size(16)));
    using I = long long __attribute__((vector_size(16)));
    using S = std::int16_t __attribute__((vector_size(4)));
    using W = std::int32_t __attribute__((vector_size(8)));
};
template <> struct Lanes<4> {
    using D = double __attribute__((vector_size(32)));
    using I = long long __attribute__((vector_size(32)));
    using S = std::int16_t __attribute__((vector_size(8)));
    using W = std::int32_t __attribute__((vector_size(16)));
};
template <> struct Lanes<8> {
    using D = double __attribute__((vector_size(64)));
    using I = long long __attribute__((vector_size(64)));
    using S = std::int16_t __attribute__((vector_size(16)));
    using W = std::int32_t __attribute__((vector_size(32)));
};

// One square's share in whole spacings: t = q * inv is exact (a power of two scales q up, and
// t <= 2^52), adding and taking away 2^52 rounds it to the nearest whole number, and what is
// left over is exact; exactly a half is a tie.
template <int W>
[[gnu::always_inline]] inline RoundedSquares rounded_lanes(const double* a, std::size_t n, double d,
                                                           double inv) {
    using D = typename Lanes<W>::D;
    using I = typename Lanes<W>::I;
    const D dv = D{} + d;
    const D iv = D{} + inv;
    const D magic = D{} + 0x1p52;
    const D half = D{} + 0.5;
    D total{};
    I tie{};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        D v;
        __builtin_memcpy(&v, a + i, sizeof v);
        const D r = v / dv;
        const D t = (r * r) * iv;
        const D m = (t + magic) - magic;
        const D rest = t - m;
        total += m;
        tie |= (rest == half) | (rest == -half);
    }
    RoundedSquares out;
    for (int k = 0; k < W; ++k) {
        out.total += total[k];
        out.tie = out.tie || tie[k] != 0;
    }
    for (; i < n; ++i) {
        const double r = a[i] / d;
        const double t = (r * r) * inv;
        const double m = (t + 0x1p52) - 0x1p52;
        const double rest = t - m;
        out.total += m;
        out.tie = out.tie || rest == 0.5 || rest == -0.5;
    }
    return out;
}

// Integers scaled by 2^-15 have neither a negative zero nor a NaN among them, so the lanes'
// minima and maxima, taken in any order, are the ones taken sample by sample.
template <int W>
[[gnu::always_inline]] inline void pcm16_lanes(const std::byte* p, std::size_t n, double* out,
                                               double& low, double& high) {
    using D = typename Lanes<W>::D;
    using I = typename Lanes<W>::I;
    using S = typename Lanes<W>::S;
    using Wide = typename Lanes<W>::W;
    const D unit = D{} + 0.000030517578125;
    const I magnitude = I{} + 0x7fffffffffffffffLL; // all but the sign bit
    D lo = D{} + low;
    D hi = D{} + high;
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        S v;
        __builtin_memcpy(&v, p + 2 * i, sizeof v);
        // Widened to 32 bits first: the processor converts those to doubles a vector at a time.
        const D s = __builtin_convertvector(__builtin_convertvector(v, Wide), D) * unit;
        lo = s < lo ? s : lo;
        hi = s > hi ? s : hi;
        const D a = reinterpret_cast<D>(reinterpret_cast<I>(s) & magnitude);
        __builtin_memcpy(out + i, &a, sizeof a);
    }
    for (int k = 0; k < W; ++k) {
        low = lo[k] < low ? lo[k] : low;
        high = hi[k] > high ? hi[k] : high;
    }
    for (; i < n; ++i) {
        const double s = sample_as<SampleLayout::Pcm16>(p + 2 * i);
        low = s < low ? s : low;
        high = s > high ? s : high;
        out[i] = std::fabs(s);
    }
}

struct Kernels {
    RoundedSquares (*rounded)(const double*, std::size_t, double, double);
    void (*pcm16)(const std::byte*, std::size_t, double*, double&, double&);
};

RoundedSquares rounded_base(const double* a, std::size_t n, double d, double inv) {
    return rounded_lanes<2>(a, n, d, inv);
}
void pcm16_base(const std::byte* p, std::size_t n, double* out, double& low, double& high) {
    pcm16_lanes<2>(p, n, out, low, high);
}
constexpr Kernels kBase{&rounded_base, &pcm16_base};

#if defined(__x86_64__)
[[gnu::target("avx2")]] RoundedSquares rounded_avx2(const double* a, std::size_t n, double d,
                                                    double inv) {
    return rounded_lanes<4>(a, n, d, inv);
}
[[gnu::target("avx2")]] void pcm16_avx2(const std::byte* p, std::size_t n, double* out, double& low,
                                        double& high) {
    pcm16_lanes<4>(p, n, out, low, high);
}
[[gnu::target("avx512f")]] RoundedSquares rounded_avx512(const double* a, std::size_t n, double d,
                                                         double inv) {
    return rounded_lanes<8>(a, n, d, inv);
}
[[gnu::target("avx512f")]] void pcm16_avx512(const std::byte* p, std::size_t n, double* out,
                                             double& low, double& high) {
    pcm16_lanes<8>(p, n, out, low, high);
}
constexpr Kernels kAvx2{&rounded_avx2, &pcm16_avx2};
constexpr Kernels kAvx512{&rounded_avx512, &pcm16_avx512};
constexpr const Kernels* kWide[] = {&kAvx2, &kAvx512};
#else
constexpr const Kernels* kWide[] = {nullptr, nullptr};
#endif

const Kernels* kernels_of_width(int width) {
    return quarn_json::vector_width::of_width(width, &kBase, kWide[0], kWide[1]);
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<const Kernels*>& chosen() {
    static std::atomic<const Kernels*> kernels =
        quarn_json::vector_width::widest_of(&kBase, kWide[0], kWide[1]);
    return kernels;
}

} // namespace

RoundedSquares rounded_squares(const double* a, std::size_t n, double d, double inv) {
    return chosen().load(std::memory_order_relaxed)->rounded(a, n, d, inv);
}

void pcm16_magnitudes(const std::byte* p, std::size_t n, double* out, double& low, double& high) {
    chosen().load(std::memory_order_relaxed)->pcm16(p, n, out, low, high);
}

} // namespace lanes

namespace detail {

bool use_level_width(int width) {
    if (width == 0) {
        for (const int widest : {8, 4})
            if (use_level_width(widest)) return true;
        width = 2;
    }
    const auto k = lanes::kernels_of_width(width);
    if (k == nullptr) return false;
    lanes::chosen().store(k, std::memory_order_relaxed);
    return true;
}

} // namespace detail

} // namespace quarn_media::analysis
