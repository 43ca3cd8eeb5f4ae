#include "quarn_analysis/cqt.hpp"

#include "fft.hpp"
#include "quarn_analysis/cqt_basis.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_json/vector_width.hpp"
#include "widths.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <new>

namespace quarn_analysis::cqt {
namespace {

constexpr std::size_t kFramesAtOnce = 4;

std::vector<float> downsample(std::span<const float> y, std::uint32_t factor, float gain) {
    auto out = resample::resample(y, factor, 1);
    for (float& v : out)
        v *= gain;
    return out;
}

// The four frames' bins laid out bin by bin, their real parts side by side and then their
// imaginary parts, so that one filter entry is applied to all four frames as vectors.
using V4 = double __attribute__((vector_size(32)));

// The sums of every row for the four frames: sums[8r .. 8r + 3] the real parts, then the
// imaginary ones. Lane b adds the entries in order as a frame on its own does (the library is
// built without contraction), so every vector width gives the same bits. The complex product is
// written out as std::complex computes it for finite values, without its checks for infinities.
template <int Width>
[[gnu::always_inline]] inline void row_sums_of(const std::vector<cqt_basis::SparseRow>& rows,
                                               const double* bins, std::size_t lo, double* sums) {
    static_assert(Width == 4);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        V4 re{}, im{};
        for (const auto& [idx, w] : rows[r]) {
            const double* x = bins + (idx - lo) * 8;
            V4 xr, xi;
            __builtin_memcpy(&xr, x, sizeof xr);
            __builtin_memcpy(&xi, x + 4, sizeof xi);
            const double wr = w.real(), wi = w.imag();
            re += wr * xr - wi * xi;
            im += wr * xi + wi * xr;
        }
        __builtin_memcpy(sums + 8 * r, &re, sizeof re);
        __builtin_memcpy(sums + 8 * r + 4, &im, sizeof im);
    }
}

using RowSumsFn = void (*)(const std::vector<cqt_basis::SparseRow>&, const double*, std::size_t,
                           double*);

void row_sums_sse2(const std::vector<cqt_basis::SparseRow>& rows, const double* bins,
                   std::size_t lo, double* sums) {
    row_sums_of<4>(rows, bins, lo, sums);
}
[[gnu::target("avx2")]] void row_sums_avx2(const std::vector<cqt_basis::SparseRow>& rows,
                                           const double* bins, std::size_t lo, double* sums) {
    row_sums_of<4>(rows, bins, lo, sums);
}

RowSumsFn row_sums_of_width(int width) {
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 4 && allows(Unit::Avx2)) return &row_sums_avx2;
    if (width == 2) return &row_sums_sse2;
    return nullptr;
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<RowSumsFn>& chosen_row_sums() {
    static std::atomic<RowSumsFn> chosen = [] {
        if (auto f = row_sums_of_width(4)) return f;
        return &row_sums_sse2;
    }();
    return chosen;
}

} // namespace

namespace detail {

bool use_filter_width(int width) {
    return widths::choose(width, {4, 2}, row_sums_of_width,
                          [](int, RowSumsFn f) { chosen_row_sums().store(f); });
}

} // namespace detail

std::vector<std::vector<double>> cqt_magnitude(std::span<const float> y0, const CqtSettings& s,
                                               double sr) {
    const std::size_t b = s.bins_per_octave;
    assert(b > 0 && s.hop > 0);
    std::vector<double> freqs(s.n_bins);
    for (std::size_t k = 0; k < s.n_bins; ++k)
        freqs[k] = std::pow(2.0, static_cast<double>(k) / static_cast<double>(b)) * s.fmin;
    const auto alpha = cqt_basis::relative_bandwidth(freqs);
    const std::size_t n_oct = (s.n_bins + b - 1) / b;
    const std::size_t n_filt = std::min(s.n_bins, b);

    double cutoff = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < s.n_bins; ++k) {
        const double c = freqs[k] * (1.0 + 0.750091552734375 * alpha[k]);
        if (!std::isnan(c) && c > cutoff) cutoff = c;
    }
    const double lg = std::ceil(std::log2(0.5 * sr / cutoff)) - 2.0;
    const long c1 = std::isnan(lg) ? 0 : static_cast<long>(std::clamp(lg, 0.0, 30.0));
    const long tz = std::countr_zero(s.hop);
    const long diff = tz - static_cast<long>(n_oct) + 1;
    const long c2 = diff >= 0 ? diff : 0;
    const long early = std::min(c1, c2);

    // The input is read where it lies until the first downsampling: a copy of a whole track's
    // samples was a fresh block as large as the input, faulted in and written for nothing.
    std::vector<float> owned;
    std::span<const float> signal = y0;
    double rate = sr;
    std::size_t hop = s.hop;
    if (early > 0) {
        const auto D = static_cast<std::uint32_t>(1u << early);
        owned = downsample(y0, D, static_cast<float>(std::sqrt(static_cast<double>(D))));
        signal = owned;
        rate = sr / D;
        hop = hop / D;
    }
    const double working = rate;

    // Magnitudes per bin, indexed [bin][frame], each divided by the root of the bin's filter
    // length at the working rate; rows are cut to the shortest octave's frame count at the end.
    std::vector<double> norm(s.n_bins);
    for (std::size_t k = 0; k < s.n_bins; ++k)
        norm[k] = std::sqrt(working / (alpha[k] * freqs[k]));
    std::vector<std::vector<double>> out(s.n_bins);
    std::size_t K = std::numeric_limits<std::size_t>::max();
    std::size_t l = s.n_bins;
    for (std::size_t oct = 0; oct < n_oct; ++oct) {
        const std::size_t p = l > n_filt ? l - n_filt : 0;
        const auto basis = cqt_basis::octave_basis(std::span(freqs).subspan(p, l - p),
                                                   std::span(alpha).subspan(p, l - p), rate,
                                                   std::sqrt(working / rate));
        const std::size_t S = basis.n_fft;
        const std::size_t F = signal.size() / hop + 1;
        K = std::min(K, F);
        for (std::size_t k = p; k < l; ++k)
            out[k].resize(F);
        const auto len = static_cast<std::ptrdiff_t>(signal.size());
        // Frames go through the filters a few at a time, each with its own transform (plans of
        // one size and alignment compute alike): every filter entry is then read once for all
        // of them, and their sums, each still in entry order, run side by side instead of one
        // waiting on the next.
        std::size_t lo = S, hi = 0;
        for (const auto& row : basis.rows)
            for (const auto& [idx, w] : row) {
                lo = std::min(lo, idx);
                hi = std::max(hi, idx);
            }
        if (lo > hi) lo = hi = 0;
        std::vector<double> bins((hi - lo + 1) * 8);
        std::vector<double> sums(basis.rows.size() * 8);
        const RowSumsFn row_sums = chosen_row_sums().load(std::memory_order_relaxed);
        std::array<std::unique_ptr<fft::RealForward>, kFramesAtOnce> plans;
        for (auto& plan : plans)
            plan = std::make_unique<fft::RealForward>(S);
        // The frames of a stretch read the signal, made doubles once, where it lies: each
        // sample was otherwise converted once for every frame that holds it (S / hop times).
        const std::size_t chunk_frames = kFramesAtOnce * 16;
        const std::size_t chunk_len = (chunk_frames - 1) * hop + S;
        std::unique_ptr<double, decltype(&fftw_free)> chunk(
            static_cast<double*>(fftw_malloc(sizeof(double) * chunk_len)), &fftw_free);
        if (!chunk) throw std::bad_alloc();
        for (std::size_t j0 = 0; j0 < F; j0 += kFramesAtOnce) {
            const std::size_t count = std::min(kFramesAtOnce, F - j0);
            if (j0 % chunk_frames == 0) {
                const std::ptrdiff_t start =
                    static_cast<std::ptrdiff_t>(j0 * hop) - static_cast<std::ptrdiff_t>(S / 2);
                // Zero outside the signal, the samples inside copied without a test per sample.
                const auto n = static_cast<std::ptrdiff_t>(chunk_len);
                const std::ptrdiff_t i0 = std::clamp<std::ptrdiff_t>(-start, 0, n);
                const std::ptrdiff_t i1 = std::clamp<std::ptrdiff_t>(len - start, i0, n);
                double* c = chunk.get();
                std::fill(c, c + i0, 0.0);
                for (std::ptrdiff_t i = i0; i < i1; ++i)
                    c[i] = static_cast<double>(signal[static_cast<std::size_t>(start + i)]);
                std::fill(c + i1, c + n, 0.0);
            }
            std::array<const fftw_complex*, kFramesAtOnce> X{};
            for (std::size_t b = 0; b < kFramesAtOnce; ++b) {
                if (b >= count) { // past the last frame: sums made and dropped
                    X[b] = X[0];
                    continue;
                }
                const double* frame = chunk.get() + ((j0 + b) % chunk_frames) * hop;
                if (plans[b]->can_run_on(frame)) {
                    plans[b]->run_on(frame);
                } else {
                    std::copy_n(frame, S, plans[b]->in());
                    plans[b]->run();
                }
                X[b] = plans[b]->out();
            }
            // The bins the rows read, frame by frame into the layout of the row sums.
            for (std::size_t k = lo; k <= hi; ++k) {
                double* t = bins.data() + (k - lo) * 8;
                for (std::size_t b = 0; b < kFramesAtOnce; ++b) {
                    t[b] = X[b][k][0];
                    t[4 + b] = X[b][k][1];
                }
            }
            row_sums(basis.rows, bins.data(), lo, sums.data());
            for (std::size_t r = 0; r < basis.rows.size(); ++r) {
                // The magnitude by its root: the values are far from overflow, where hypot's
                // care would matter.
                const double* re = sums.data() + 8 * r;
                const double* im = re + 4;
                double* row = out[p + r].data() + j0;
                for (std::size_t b = 0; b < count; ++b)
                    row[b] = std::sqrt(re[b] * re[b] + im[b] * im[b]) / norm[p + r];
            }
        }
        if (oct + 1 < n_oct && hop % 2 == 0 && p > 0 && freqs[p - 1] <= rate / 5.0) {
            rate = rate * 0.5;
            owned = downsample(signal, 2, 1.4142135f);
            signal = owned;
            hop = hop / 2;
        }
        l = p;
    }
    if (K == std::numeric_limits<std::size_t>::max()) K = 0;
    for (auto& row : out)
        row.resize(K);
    return out;
}

} // namespace quarn_analysis::cqt
