#include "quarn_analysis/resample.hpp"

#include "quarn_analysis/round.hpp"
#include "resample_lanes.hpp"
#include "resample_table.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quarn_analysis::resample {

namespace {

// 48000 -> 44100 has 147 phases, 32000 -> 44100 441; a ratio of more has its table built for
// fewer outputs per phase than it is worth.
constexpr std::uint64_t kMaxPhases = 2048;
constexpr std::size_t kBlock = 256; // outputs planned at once

// Each phase's window and weights: output i sits at input i * num / den, at the phase
// (i * num) % den of its whole input floor(i * num / den).
struct Phases {
    std::vector<std::int64_t> first; // the window's first input relative to the whole input
    std::vector<std::int64_t> count;
    std::vector<std::int64_t> row;    // where its weights start in `w`
    std::vector<std::int64_t> padded; // the count to a multiple of eight, zeros past the window
    std::vector<double> w;
};

Phases phases_of(std::uint64_t den, double half, const KernelTable& table) {
    Phases p;
    p.first.resize(den);
    p.count.resize(den);
    p.row.resize(den);
    p.padded.resize(den);
    for (std::uint64_t q = 0; q < den; ++q) {
        const double phase = static_cast<double>(q) / static_cast<double>(den);
        const double lo = std::ceil(phase - half), hi = std::floor(phase + half);
        p.first[q] = static_cast<std::int64_t>(lo);
        p.count[q] = static_cast<std::int64_t>(hi - lo) + 1;
        p.row[q] = static_cast<std::int64_t>(p.w.size());
        for (double k = lo; k <= hi; k += 1.0)
            p.w.push_back(kernel_at(table.values, std::abs(phase - k)));
        p.padded[q] = (p.count[q] + 7) / 8 * 8;
        p.w.resize(static_cast<std::size_t>(p.row[q] + p.padded[q]), 0.0);
    }
    return p;
}

// An output whose window reaches past an end of the signal: the taps inside it, into the same
// partial sums as the vector kernels.
float edge_output(std::span<const float> x, const double* w, std::int64_t k0, std::int64_t count) {
    const auto len = static_cast<std::int64_t>(x.size());
    double lane[8] = {};
    for (std::int64_t t = std::max<std::int64_t>(0, -k0); t < count && k0 + t < len; ++t)
        lane[t % 8] += static_cast<double>(x[static_cast<std::size_t>(k0 + t)]) * w[t];
    return static_cast<float>(((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                              ((lane[4] + lane[5]) + (lane[6] + lane[7])));
}

} // namespace

std::optional<std::vector<float>> resample_by_phases(std::span<const float> x, std::uint32_t from,
                                                     std::uint32_t to) {
    if (from == 0 || to == 0) return std::nullopt;
    if (from == to || x.empty()) return std::vector<float>(x.begin(), x.end());
    const std::uint64_t g = std::gcd(from, to);
    const std::uint64_t num = from / g, den = to / g;
    if (den > kMaxPhases) return std::nullopt;
    const double ratio = static_cast<double>(to) / static_cast<double>(from);
    const double cutoff = std::min(ratio, 1.0) * 0.95;
    const double half = 32.0 / cutoff;
    const Table table = shared_kernel_table(cutoff, half);
    const Phases phases = phases_of(den, half, *table);
    const std::size_t out_len = round::to_count(std::ceil(static_cast<double>(x.size()) * ratio));
    const auto len = static_cast<std::int64_t>(x.size());
    std::vector<float> y(out_len);

    const PhaseFn lanes = phase_lanes();
    // The vectors read a window's padding too, whose zero weights a non-finite sample would turn
    // into NaN: such a signal takes the taps of each window alone.
    const bool finite = std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
    std::int64_t k0[kBlock], row[kBlock], count[kBlock], padded[kBlock];
    // The whole input and the phase of output i, stepped rather than divided.
    const auto step_whole = static_cast<std::int64_t>(num / den);
    const std::uint64_t step_phase = num % den;
    std::int64_t whole = 0;
    std::uint64_t phase = 0;
    for (std::size_t i0 = 0; i0 < out_len; i0 += kBlock) {
        const std::size_t n = std::min(kBlock, out_len - i0);
        bool inside = true;
        for (std::size_t j = 0; j < n; ++j) {
            k0[j] = whole + phases.first[phase];
            row[j] = phases.row[phase];
            count[j] = phases.count[phase];
            padded[j] = phases.padded[phase];
            inside = inside && k0[j] >= 0 && k0[j] + padded[j] <= len;
            whole += step_whole;
            phase += step_phase;
            if (phase >= den) {
                phase -= den;
                ++whole;
            }
        }
        if (inside && finite) {
            lanes({x.data(), phases.w.data(), k0, row, padded, n, y.data() + i0});
            continue;
        }
        for (std::size_t j = 0; j < n; ++j)
            y[i0 + j] = edge_output(x, phases.w.data() + row[j], k0[j], count[j]);
    }
    return y;
}

} // namespace quarn_analysis::resample
