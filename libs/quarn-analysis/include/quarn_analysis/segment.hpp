#pragma once
// Structural segmentation: beat-synchronous features, recurrence with path enhancement, the
// balanced graph's spectral embedding and k-means, then runs of equal labels as spans, short spans
// merged and starts snapped to downbeats.
#include "quarn_analysis/snap.hpp"
#include "quarn_analysis/sync.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace quarn_analysis::segment {

using snap::SegmentSpan;

std::vector<std::uint32_t> cluster_labels(const sync::BeatSync& bs, double duration);
std::vector<SegmentSpan> label_segments(std::span<const std::uint32_t> labels,
                                        std::span<const double> times, double duration);
std::vector<SegmentSpan> merge_short(std::vector<SegmentSpan> spans, double min_len,
                                     double duration);

// `chroma` and the hop-512 `log_mel` may be given when they were already computed for the same
// signal.
std::vector<SegmentSpan> segment_track(std::span<const float> y, double sr,
                                       std::span<const double> downbeats, double duration,
                                       const std::vector<chroma::Frame>* chroma = nullptr,
                                       const onset::LogMel* log_mel = nullptr);

} // namespace quarn_analysis::segment
