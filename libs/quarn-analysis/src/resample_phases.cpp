#include "quarn_analysis/resample.hpp"

#include "quarn_analysis/round.hpp"
#include "resample_lanes.hpp"
#include "resample_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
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

// An output whose window reaches past an end of the signal, or whose window's padding holds a
// sample that is not finite: the taps inside [from, to), into the same partial sums as the vector
// kernels. `x` holds the inputs from `from` on.
float edge_output(const double* x, std::int64_t from, std::int64_t to, const double* w,
                  std::int64_t k0, std::int64_t count) {
    double lane[8] = {};
    for (std::int64_t t = std::max<std::int64_t>(0, from - k0); t < count && k0 + t < to; ++t)
        lane[t % 8] += x[k0 + t - from] * w[t];
    return static_cast<float>(((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                              ((lane[4] + lane[5]) + (lane[6] + lane[7])));
}

} // namespace

// Output p * den + q sits at phase (q * num) % den of input p * num + floor(q * num / den): the
// outputs of one period share their windows' offsets from the period's first input, so a period
// whose windows all lie inside the signal, over finite samples (the vectors read a window's
// padding too, whose zero weights a non-finite sample would turn into NaN), goes to the kernel at
// once, with no plan per output; any other takes the taps of each window alone.
struct PhaseStream::State {
    std::uint64_t num = 0, den = 0;
    std::int64_t len = 0;
    std::size_t out_len = 0;
    Phases phases;
    std::vector<std::int64_t> offset, row, padded, count; // by the output's place in its period
    std::int64_t lowest = 0, highest = 0; // the period's windows, from its first input
    PhaseFn lanes = phase_lanes();
    std::vector<double> held; // the inputs from held_from on, as doubles
    std::int64_t held_from = 0;
    std::int64_t came = 0;         // inputs handed over
    std::vector<std::int64_t> bad; // where the inputs that are not finite lie, in order
    std::size_t bad_seen = 0;      // those before the next period's windows
    std::size_t made = 0;          // outputs

    std::size_t batch = 4; // periods to the kernel at once

    // Whether period p (from output p * den on, n of them) is whole, over finite samples all
    // inside [0, to): one for the kernel.
    bool plain(std::size_t p, std::size_t n, std::int64_t to) {
        const std::int64_t base = static_cast<std::int64_t>(p * num);
        const std::int64_t lo = base + lowest, hi = base + highest;
        while (bad_seen < bad.size() && bad[bad_seen] < lo)
            ++bad_seen;
        const bool finite = bad_seen == bad.size() || bad[bad_seen] >= hi;
        return finite && n == den && lo >= 0 && hi <= len && hi <= to;
    }

    // Every period whose inputs are all there (all of them, once `last`), from the inputs
    // [from, to) at x: runs of plain periods go to the kernel a batch at a time.
    void run(const double* x, std::int64_t from, std::int64_t to, bool last,
             std::vector<float>& y) {
        while (made < out_len) {
            const std::size_t p0 = made / den;
            std::size_t periods = 0;
            while (periods < batch && made + (periods + 1) * den <= out_len &&
                   plain(p0 + periods, den, to))
                ++periods;
            const std::size_t at = y.size();
            if (periods > 0) {
                y.resize(at + periods * den);
                const std::int64_t base = static_cast<std::int64_t>(p0 * num);
                PhaseBlock b{x + (base - from), phases.w.data(), offset.data(),
                             row.data(),        padded.data(),   den,
                             y.data() + at};
                b.periods = periods;
                b.step = static_cast<std::int64_t>(num);
                b.stride = den;
                lanes(b);
                made += periods * den;
                continue;
            }
            const std::size_t n = std::min<std::size_t>(den, out_len - made);
            const std::int64_t base = static_cast<std::int64_t>(p0 * num);
            if (!last && to < std::min(base + highest, len)) break;
            y.resize(at + n);
            for (std::size_t q = 0; q < n; ++q)
                y[at + q] =
                    edge_output(x, from, to, phases.w.data() + row[q], base + offset[q], count[q]);
            made += n;
        }
    }
};

PhaseStream::PhaseStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
PhaseStream::~PhaseStream() = default;
PhaseStream::PhaseStream(PhaseStream&&) noexcept = default;
PhaseStream& PhaseStream::operator=(PhaseStream&&) noexcept = default;

std::optional<PhaseStream> PhaseStream::make(std::uint32_t from, std::uint32_t to,
                                             std::uint64_t length) {
    if (from == 0 || to == 0 || from == to) return std::nullopt;
    const std::uint64_t g = std::gcd(from, to);
    auto s = std::make_unique<State>();
    s->num = from / g;
    s->den = to / g;
    if (s->den > kMaxPhases) return std::nullopt;
    const double ratio = static_cast<double>(to) / static_cast<double>(from);
    const double cutoff = std::min(ratio, 1.0) * 0.95;
    const double half = 32.0 / cutoff;
    const Table table = shared_kernel_table(cutoff, half);
    s->phases = phases_of(s->den, half, *table);
    s->len = static_cast<std::int64_t>(length);
    s->out_len = round::to_count(std::ceil(static_cast<double>(length) * ratio));
    const std::uint64_t den = s->den;
    s->offset.resize(den);
    s->row.resize(den);
    s->padded.resize(den);
    s->count.resize(den);
    for (std::uint64_t q = 0; q < den; ++q) {
        const std::uint64_t phase = q * s->num % den;
        s->offset[q] = static_cast<std::int64_t>(q * s->num / den) + s->phases.first[phase];
        s->row[q] = s->phases.row[phase];
        s->padded[q] = s->phases.padded[phase];
        s->count[q] = s->phases.count[phase];
        s->lowest = std::min(s->lowest, s->offset[q]);
        s->highest = std::max(s->highest, s->offset[q] + s->padded[q]);
    }
    // A batch's inputs (as doubles) within some 16 KB, so they stay in the first-level cache
    // beside a phase's weights while every phase walks them; a multiple of four periods.
    s->batch = std::max<std::size_t>(4, 16384 / (8 * s->num) / 4 * 4);
    return PhaseStream(std::move(s));
}

std::size_t PhaseStream::output_length() const {
    return s_->out_len;
}

namespace {

// Where the samples that are not finite lie, appended to `bad` (inputs from `at` on); a block
// without any is passed over a thousand samples at a time, without a branch per sample.
void note_non_finite(std::span<const float> x, std::int64_t at, std::vector<std::int64_t>& bad) {
    constexpr std::uint32_t exponent = 0x7F800000u;
    for (std::size_t i = 0; i < x.size(); i += 1024) {
        const std::size_t end = std::min(x.size(), i + 1024);
        std::uint32_t any = 0;
        for (std::size_t j = i; j < end; ++j)
            any |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x[j]) & exponent) ==
                                              exponent);
        if (any == 0) continue;
        for (std::size_t j = i; j < end; ++j)
            if (!std::isfinite(x[j])) bad.push_back(at + static_cast<std::int64_t>(j));
    }
}

} // namespace

void PhaseStream::push(std::span<const float> in, std::vector<float>& out) {
    State& s = *s_;
    in = in.first(std::min<std::size_t>(in.size(), static_cast<std::size_t>(s.len - s.came)));
    note_non_finite(in, s.came, s.bad);
    // Each input is made a double once here rather than once for every window that holds it.
    s.held.insert(s.held.end(), in.begin(), in.end());
    s.came += static_cast<std::int64_t>(in.size());
    s.run(s.held.data(), s.held_from, s.came, false, out);
    // What the next period's windows no longer reach is let go.
    const std::int64_t keep_from =
        static_cast<std::int64_t>(s.made / s.den) * static_cast<std::int64_t>(s.num) + s.lowest;
    if (keep_from > s.held_from) {
        const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(
            keep_from - s.held_from, static_cast<std::int64_t>(s.held.size())));
        s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(drop));
        s.held_from += static_cast<std::int64_t>(drop);
    }
}

void PhaseStream::finish(std::vector<float>& out) {
    State& s = *s_;
    s.run(s.held.data(), s.held_from, s.came, true, out);
}

std::optional<std::vector<float>> resample_by_phases(std::span<const float> x, std::uint32_t from,
                                                     std::uint32_t to) {
    if (from == 0 || to == 0) return std::nullopt;
    if (from == to || x.empty()) return std::vector<float>(x.begin(), x.end());
    auto stream = PhaseStream::make(from, to, x.size());
    if (!stream) return std::nullopt;
    std::vector<float> y;
    y.reserve(stream->output_length());
    // A stretch at a time, so only a stretch is held as doubles.
    constexpr std::size_t kStretch = 1 << 16;
    for (std::size_t at = 0; at < x.size(); at += kStretch)
        stream->push(x.subspan(at, std::min(kStretch, x.size() - at)), y);
    stream->finish(y);
    return y;
}

} // namespace quarn_analysis::resample
