#include "quarn_analysis/tempogram.hpp"

#include "fft.hpp"
#include "quarn_analysis/round.hpp"
#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace quarn_analysis::tempogram {

using round::to_count;

std::vector<double> mean_tempogram(std::span<const double> onset, std::size_t win_length) {
    const std::size_t n = onset.size();
    const std::size_t L = win_length;
    std::vector<double> acc(L, 0.0);
    if (n == 0 || L == 0) return acc;
    const auto w = stft::periodic_hann(L);
    const std::size_t half = L / 2;
    std::vector<double> padded;
    padded.reserve(n + 2 * half);
    for (std::size_t j = 0; j < half; ++j)
        padded.push_back(static_cast<double>(j) * onset.front() / static_cast<double>(half));
    padded.insert(padded.end(), onset.begin(), onset.end());
    for (std::size_t j = 0; j < half; ++j)
        padded.push_back(static_cast<double>(half - 1 - j) * onset.back() /
                         static_cast<double>(half));
    // The last frames read past the ramp; those windows see zeros.
    padded.resize(n + L, 0.0);
    std::size_t N = 1;
    while (N < 2 * L - 1)
        N <<= 1;
    fft::RealForward fwd(N);
    fft::RealInverse inv(N);
    // N is a power of two, so the product by its reciprocal is exact and equals the quotient bit
    // for bit: a division per bin was the slowest step of the frame's own loops.
    const double inv_n = 1.0 / static_cast<double>(N);
    // The zeros past the window are written once: the forward transform leaves its input as it
    // was, so only the window's part changes from frame to frame.
    double* in = fwd.in();
    std::fill(in + L, in + N, 0.0);
    for (std::size_t f = 0; f < n; ++f) {
        for (std::size_t j = 0; j < L; ++j)
            in[j] = padded[f + j] * w[j];
        fwd.run();
        const fftw_complex* X = fwd.out();
        fftw_complex* Y = inv.in();
        for (std::size_t k = 0; k < N / 2 + 1; ++k) {
            Y[k][0] = (X[k][0] * X[k][0] + X[k][1] * X[k][1]) * inv_n;
            Y[k][1] = 0.0;
        }
        inv.run();
        const double* a = inv.out();
        // The largest |a[k]|, NaN skipped (it compares false), in four lanes: a maximum is the
        // same whichever lane meets it, and one chain of comparisons was the frame's longest wait.
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t k = 0;
        for (; k + 4 <= L; k += 4)
            for (std::size_t j = 0; j < 4; ++j) {
                const double v = std::abs(a[k + j]);
                lanes[j] = v > lanes[j] ? v : lanes[j];
            }
        for (; k < L; ++k) {
            const double v = std::abs(a[k]);
            lanes[0] = v > lanes[0] ? v : lanes[0];
        }
        const double m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
        if (m > 2.2250738585072014e-308)
            for (std::size_t k = 0; k < L; ++k)
                acc[k] += a[k] / m;
    }
    for (double& v : acc)
        v /= static_cast<double>(n);
    return acc;
}

double tempo(std::span<const double> onset, std::size_t hop, const TempoSettings& settings,
             double sr) {
    assert(hop > 0);
    const std::size_t L = to_count(std::floor(settings.ac_size * sr)) / hop;
    if (L == 0) return 0.0;
    const auto tg = mean_tempogram(onset, L);
    auto bpm = [&](std::size_t i) {
        if (i == 0) return std::numeric_limits<double>::infinity();
        return (sr * 60.0) / (static_cast<double>(i) * static_cast<double>(hop));
    };
    std::size_t k0 = 0;
    bool found = false;
    for (std::size_t i = 0; i < L; ++i)
        if (bpm(i) < settings.max_tempo) {
            k0 = i;
            found = true;
            break;
        }
    if (!found) k0 = 0;
    auto bpm_at = [&](double lag) { return (sr * 60.0) / (lag * static_cast<double>(hop)); };
    auto score_at = [&](double lag, double strength) {
        const double z =
            (std::log2(bpm_at(lag)) - std::log2(settings.start_bpm)) / settings.std_bpm;
        return -0.5 * z * z + std::log(1.0 + 1e6 * strength);
    };
    double best = -std::numeric_limits<double>::infinity();
    double best_lag = 0.0;
    for (std::size_t i = k0; i < L; ++i) {
        const double score = i == 0 ? -std::numeric_limits<double>::infinity()
                                    : score_at(static_cast<double>(i), tg[i]);
        if (score > best) {
            best = score;
            best_lag = static_cast<double>(i);
        }
    }
    if (best_lag == 0.0) return 0.0;
    // Lags are whole frames, so a beat period between two lags (140 BPM is 18.46 frames at 43
    // frames per second) is sampled off its autocorrelation peak and can lose to the half tempo,
    // whose lag is nearly whole; and the tempo itself is off by up to half a frame (2.5 % at
    // 126 BPM). Each peak is therefore read at its vertex, a parabola through the peak lag and
    // its neighbours, and scored there, at the tempo of that fractional lag.
    for (std::size_t i = std::max<std::size_t>(k0, 1); i + 1 < L; ++i) {
        const double y0 = tg[i - 1], y1 = tg[i], y2 = tg[i + 1];
        if (!(y1 > y0 && y1 >= y2) || !std::isfinite(y0) || !std::isfinite(y2)) continue;
        const double delta = std::clamp(0.5 * (y0 - y2) / (y0 - 2.0 * y1 + y2), -0.5, 0.5);
        const double lag = static_cast<double>(i) + delta;
        if (found && !(bpm_at(lag) < settings.max_tempo)) continue;
        const double score = score_at(lag, y1 - 0.25 * (y0 - y2) * delta);
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    }
    return bpm_at(best_lag);
}

std::vector<std::size_t> local_maxima(std::span<const double> x, std::size_t lo, std::size_t hi) {
    std::vector<std::size_t> out;
    const std::size_t n = x.size();
    for (std::size_t i = lo; i < hi && i < n; ++i) {
        const double prev = x[i == 0 ? 0 : i - 1];
        const double next = x[std::min(i + 1, n - 1)];
        if (x[i] > prev && x[i] >= next) out.push_back(i);
    }
    return out;
}

std::vector<std::size_t> true_indices(std::span<const bool> flags, std::size_t lo, std::size_t hi) {
    std::vector<std::size_t> out;
    for (std::size_t i = lo; i < hi && i < flags.size(); ++i)
        if (flags[i]) out.push_back(i);
    return out;
}

std::vector<double> gather(std::span<const double> values, std::span<const std::size_t> indices) {
    std::vector<double> out;
    out.reserve(indices.size());
    for (std::size_t j : indices) {
        assert(j < values.size());
        out.push_back(values[j]);
    }
    return out;
}

std::vector<double> successive_differences(std::span<const double> x) {
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        out.push_back(x[i + 1] - x[i]);
    return out;
}

std::vector<double> sample_at(std::span<const double> times, double scale,
                              std::span<const double> values, std::size_t max_index) {
    std::vector<double> out;
    out.reserve(times.size());
    for (double t : times) {
        const double p = t * scale;
        const std::int64_t i = round::to_signed(p);
        std::size_t idx = i < 0 ? 0 : std::min(static_cast<std::size_t>(i), max_index);
        assert(idx < values.size());
        out.push_back(values[idx]);
    }
    return out;
}

} // namespace quarn_analysis::tempogram
