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

// `chroma` and `log_mel` (hop 512, n_fft 2048, 128 bands, 80 dB) may be given when they were
// already computed for the same signal.
BeatSync beat_sync(std::span<const float> y, double sr,
                   const std::vector<chroma::Frame>* chroma = nullptr,
                   const onset::LogMel* log_mel = nullptr);

} // namespace quarn_analysis::sync
