#pragma once
// How alike two renderings of the same music are, as a listener would judge them: the level
// (RMS and peak), the long-term spectrum in third-octave bands, and, frame by frame, the level
// and the band energies whose sudden changes a join would show as. Shared by the stretch tests
// and the stretch bench; the filters are plain biquads, so nothing here depends on the code
// under test.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

// The tests are built unoptimised; these loops over whole renderings (a band filter per sample,
// a cross-correlation per lag) were a third of the stretch tests' processor time, so they are
// optimised wherever they are included. The arithmetic is the same (no contraction, no
// reordering: the build's floating-point options still hold).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O2")
#endif

namespace quarn_test::likeness {

inline double db(double power) {
    return 10 * std::log10(std::max(power, 1e-20));
}

// The RMS level in dB of full scale, over every channel.
inline double rms_db(std::span<const std::span<const float>> channels) {
    double sum = 0;
    std::size_t count = 0;
    for (auto c : channels) {
        for (float v : c)
            sum += static_cast<double>(v) * v;
        count += c.size();
    }
    return db(count ? sum / static_cast<double>(count) : 0);
}

inline double peak_db(std::span<const std::span<const float>> channels) {
    double peak = 0;
    for (auto c : channels)
        for (float v : c)
            peak = std::max(peak, std::abs(static_cast<double>(v)));
    return db(peak * peak);
}

// Frames of `frame` samples: the energy of all channels together, and in each third-octave band
// (centres 1000 x 2^(k/3) Hz from 50 Hz up to 0.4 x the rate), each band two band-pass biquads
// in a row.
struct Frames {
    std::size_t frame = 0;
    std::vector<double> centres;
    std::vector<double> total;             // per frame
    std::vector<std::vector<double>> band; // per frame, per band
};

inline Frames frames(std::span<const std::span<const float>> channels, std::uint32_t rate,
                     std::size_t frame = 1024) {
    Frames out;
    out.frame = frame;
    for (int k = -13; 1000 * std::pow(2.0, k / 3.0) < 0.4 * rate; ++k)
        out.centres.push_back(1000 * std::pow(2.0, k / 3.0));
    const std::size_t length = channels.empty() ? 0 : channels[0].size();
    const std::size_t count = length / frame;
    out.total.assign(count, 0.0);
    out.band.assign(count, std::vector<double>(out.centres.size(), 0.0));
    const double q = std::sqrt(std::cbrt(2.0)) / (std::cbrt(2.0) - 1);
    for (std::size_t b = 0; b < out.centres.size(); ++b) {
        const double w = 2 * std::numbers::pi * out.centres[b] / rate;
        const double alpha = std::sin(w) / (2 * q);
        const double a0 = 1 + alpha;
        const double b0 = alpha / a0, a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
        for (auto c : channels) {
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
            const float* in = c.data();
            for (std::size_t f = 0; f < count; ++f) {
                double& energy = out.band[f][b];
                for (std::size_t i = f * frame; i < (f + 1) * frame; ++i) {
                    const double x = in[i];
                    const double y = b0 * x - b0 * x2 - a1 * y1 - a2 * y2;
                    // The second stage's input is the first's output: y2 is still y two back.
                    const double z = b0 * y - b0 * y2 - a1 * z1 - a2 * z2;
                    x2 = x1, x1 = x, y2 = y1, y1 = y, z2 = z1, z1 = z;
                    energy += z * z;
                }
            }
        }
    }
    for (auto c : channels)
        for (std::size_t i = 0; i < count * frame; ++i)
            out.total[i / frame] += static_cast<double>(c[i]) * c[i];
    return out;
}

// The energy of each band over the whole signal, in dB.
inline std::vector<double> long_term(const Frames& f) {
    std::vector<double> sums(f.centres.size(), 0.0);
    for (const auto& frame : f.band)
        for (std::size_t b = 0; b < sums.size(); ++b)
            sums[b] += frame[b];
    for (double& s : sums)
        s = db(s);
    return sums;
}

// The largest difference in dB between two signals' long-term band energies, over the bands
// within `floor_db` of the loudest (bands with next to nothing in them say nothing).
inline double band_difference_db(const Frames& a, const Frames& b, double floor_db = 60) {
    const auto ea = long_term(a), eb = long_term(b);
    const double loudest = *std::max_element(ea.begin(), ea.end());
    double most = 0;
    for (std::size_t i = 0; i < ea.size(); ++i)
        if (ea[i] > loudest - floor_db) most = std::max(most, std::abs(ea[i] - eb[i]));
    return most;
}

// How much the level changes from frame i - 1 to frame i, in dB.
inline double level_jump(const Frames& f, std::size_t i) {
    return std::abs(db(f.total[i] / static_cast<double>(f.frame)) -
                    db(f.total[i - 1] / static_cast<double>(f.frame)));
}

// The spectral flux from frame i - 1 to frame i: the rises of the band energies in dB, summed
// (energies below -100 dB taken as -100 dB).
inline double band_flux(const Frames& f, std::size_t i) {
    double sum = 0;
    for (std::size_t b = 0; b < f.centres.size(); ++b)
        sum += std::max(0.0, std::max(db(f.band[i][b]), -100.0) -
                                 std::max(db(f.band[i - 1][b]), -100.0));
    return sum;
}

// Where the signal's attacks are, whatever the phases of its partials: the energy of its first
// difference over the last `width` samples, so two renderings of the same music whose partials
// differ in phase still match where their onsets do.
inline std::vector<float> onsets(std::span<const float> x, std::size_t width = 16) {
    std::vector<float> out(x.size());
    double sum = 0;
    auto rise = [&](std::size_t i) {
        const double d = i == 0 ? 0.0 : static_cast<double>(x[i]) - x[i - 1];
        return d * d;
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += rise(i);
        if (i >= width) sum -= rise(i - width);
        out[i] = static_cast<float>(std::max(sum, 0.0));
    }
    return out;
}

// The lag in samples (-most..most) at which b, shifted, matches a best over [from, from + length):
// the peak of the cross-correlation sum of a[i] x b[i + lag]. Samples outside b count as 0.
inline int best_lag(std::span<const float> a, std::span<const float> b, std::size_t from,
                    std::size_t length, int most) {
    int best = 0;
    double peak = -1e300;
    const auto to = static_cast<std::ptrdiff_t>(std::min(from + length, a.size()));
    const auto last_b = static_cast<std::ptrdiff_t>(b.size());
    for (int lag = -most; lag <= most; ++lag) {
        // Plain pointers and bounds worked out once: the tests run unoptimised.
        const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(from), -lag);
        const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(to, last_b - lag);
        const float* pa = a.data();
        const float* pb = b.data() + lag;
        double sum = 0;
        for (std::ptrdiff_t i = lo; i < hi; ++i)
            sum += static_cast<double>(pa[i]) * pb[i];
        if (sum > peak) {
            peak = sum;
            best = lag;
        }
    }
    return best;
}

} // namespace quarn_test::likeness

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
