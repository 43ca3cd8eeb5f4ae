#pragma once
// Beat-synchronous chroma and MFCC rows: the per-beat medians the segmentation clusters.
#include "quarn_analysis/chroma.hpp"
#include "quarn_analysis/mfcc.hpp"
#include "quarn_analysis/onset.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::sync {

struct BeatSync {
    std::vector<std::size_t> bounds;
    std::vector<std::array<double, 12>> chroma;
    std::vector<std::array<double, 13>> mfcc;
    // Beats per row: more than 1 when a long track keeps only every second, third, ... beat.
    std::size_t beats_per_row = 1;

    bool empty() const { return chroma.empty(); }
};

std::vector<double> median_onset(const onset::LogMel& frames, std::size_t n,
                                 const MelSettings& settings);

std::vector<std::size_t> fix_frames(std::vector<std::size_t> frames, std::size_t x_max);

// One row per interval between successive boundaries: the per-dimension median of the rows in
// [min(b_j, m), min(b_j+1, m)), 0 for an empty interval.
template <std::size_t D>
std::vector<std::array<double, D>> aggregate(std::span<const std::array<double, D>> rows,
                                             std::span<const std::size_t> bounds);

// Without beats, up to this many chroma frames are each an interval of their own (some 12 s at
// 22050 Hz); a longer track is cut into at most this many intervals of equal frame counts.
inline constexpr std::size_t kFrameFallbackLimit = 512;

// Up to this many beat intervals each stay a row of their own (some eight minutes at 128 bpm); a
// longer track keeps every second, third, ... beat as a boundary so that at most this many rows
// remain: the segmentation's matrices are n x n over the rows and its eigen solve cubic in n, so
// the rows must stay bounded for the analysis to grow only linearly with the track's length.
inline constexpr std::size_t kBeatIntervalLimit = 1024;

// The smallest stride that leaves at most `limit` of `intervals` (1 when they are no more).
std::size_t thinning_stride(std::size_t intervals, std::size_t limit);

// Every stride-th boundary, the last one always kept.
std::vector<std::size_t> thin_bounds(std::vector<std::size_t> bounds, std::size_t stride);

// `chroma` and `log_mel` (hop 512, n_fft 2048, 128 bands, 80 dB) may be given when they were
// already computed for the same signal.
BeatSync beat_sync(std::span<const float> y, double sr,
                   const std::vector<chroma::Frame>* chroma = nullptr,
                   const onset::LogMel* log_mel = nullptr);

} // namespace quarn_analysis::sync
