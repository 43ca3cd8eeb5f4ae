#pragma once
// The resampler's vector kernels, at the widest vector width the processor runs (tests may choose
// another): a block of halving outputs that share their weights, and a block of outputs that
// evaluate the table at every tap.
#include <cstddef>
#include <cstdint>

namespace quarn_analysis::resample {

// A block of halving outputs that share their weights, from the inputs of each parity (`first`
// holds the even taps' inputs, `second` the odd ones'), for `taps` weights; each output keeps its
// own sum in ascending tap order, so every width gives the same bits.
using LanesFn = void (*)(const double* first, const double* second, const double* w,
                         std::int64_t taps, double* out);

struct Lanes {
    LanesFn fn = nullptr;
    std::size_t outputs = 0; // N vectors of the width at once
};

Lanes halving_lanes();

// Outputs whose phases do not repeat (48000 -> 44100 and most other ratios) each evaluate the
// table at every tap. W of them run side by side, lane r being output i + r.
//
// The weights: every c - k is exact (c and k are within the kernel's width of each other), so on
// either side of c the distances times 512 are one value plus multiples of 512: the same fraction
// at every tap of the side, and the table read 512 entries apart, which the position-major table
// lays side by side. Lane r's weights, W inputs at a time, go into its own row of `lane_w` (entry
// k - k_first). A chunk may run up to W - 1 entries past a side's end: the other side overwrites
// them, or they lie past the window, where the walk masks them.
//
// The walk: the inputs are walked once from the first lane's lowest tap to the last lane's
// highest, W inputs of the W rows turned into W vectors of the lanes' weights for one input each;
// each input is broadcast to every lane, and a lane adds the product only for the inputs in its
// own window [lo, hi]. Each lane thus makes the plain sum of direct() in ascending tap order, with
// the same roundings. Neighbouring outputs' windows start at most a step or two apart, so the walk
// is only a few inputs longer than one window; in its middle, where every lane is inside its
// window, no mask is needed.
struct WideBlock {
    const float* x = nullptr;
    const double* pairs = nullptr; // the position-major table, with 16 readable entries each side
    std::int64_t columns = 0;
    const double* c = nullptr;
    const double* lo = nullptr; // an empty window (lo > hi) adds nothing
    const double* hi = nullptr;
    std::int64_t k_first = 0, k_last = -1;  // the walk
    std::int64_t all_from = 0, all_to = -1; // where every lane is inside its window
    double* lane_w = nullptr;               // W rows of `stride`
    std::int64_t stride = 0;
    double* out = nullptr;
};

struct DirectLanes {
    void (*fn)(const WideBlock&) = nullptr;
    std::size_t outputs = 0;
};

// The side-by-side sums at the width chosen for the halving kernel; the portable width evaluates
// one output at a time.
DirectLanes direct_lanes();

// Outputs of a ratio with repeating phases (resample_by_phases), `periods` periods of `n`
// outputs: output q of period p has the `count[q]` taps (a multiple of eight) from
// `x + p * step + k0[q]`, weighted by the row `w + row[q]` of its phase (zeros past its window),
// and goes to `out[p * stride + q]`. Each output's taps are summed in eight interleaved partial
// sums (tap t into sum t % 8), which are then added in a fixed tree order; the same bits at every
// width. Every tap read lies inside the signal, whose samples are finite.
struct PhaseBlock {
    const double* x = nullptr; // the inputs as doubles, made once for every window they are in
    const double* w = nullptr;
    const std::int64_t* k0 = nullptr;
    const std::int64_t* row = nullptr;
    const std::int64_t* count = nullptr;
    std::size_t n = 0;
    float* out = nullptr;
    std::size_t periods = 1;
    std::int64_t step = 0;  // inputs per period
    std::size_t stride = 0; // outputs per period
};

using PhaseFn = void (*)(const PhaseBlock&);

// At the width chosen for the halving kernel.
PhaseFn phase_lanes();

} // namespace quarn_analysis::resample
