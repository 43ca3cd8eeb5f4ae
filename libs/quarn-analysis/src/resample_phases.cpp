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
    // Output p * den + q sits at phase (q * num) % den of input p * num + floor(q * num / den):
    // the outputs of one period share their windows' offsets from the period's first input, so a
    // period whose windows all lie inside the signal goes to the kernel at once, with no plan
    // per output.
    std::vector<std::int64_t> offset(den), row(den), padded(den), count(den);
    std::int64_t lowest = 0, highest = 0; // the period's windows, from its first input
    for (std::uint64_t q = 0; q < den; ++q) {
        const std::uint64_t phase = q * num % den;
        offset[q] = static_cast<std::int64_t>(q * num / den) + phases.first[phase];
        row[q] = phases.row[phase];
        padded[q] = phases.padded[phase];
        count[q] = phases.count[phase];
        lowest = std::min(lowest, offset[q]);
        highest = std::max(highest, offset[q] + padded[q]);
    }
    const auto step = static_cast<std::int64_t>(num);
    for (std::size_t i0 = 0; i0 < out_len; i0 += den) {
        const std::size_t n = std::min<std::size_t>(den, out_len - i0);
        const auto base = static_cast<std::int64_t>(i0 / den) * step;
        if (finite && n == den && base + lowest >= 0 && base + highest <= len) {
            lanes({x.data() + base, phases.w.data(), offset.data(), row.data(), padded.data(), n,
                   y.data() + i0});
            continue;
        }
        for (std::size_t q = 0; q < n; ++q)
            y[i0 + q] = edge_output(x, phases.w.data() + row[q], base + offset[q], count[q]);
    }
    return y;
}

} // namespace quarn_analysis::resample
