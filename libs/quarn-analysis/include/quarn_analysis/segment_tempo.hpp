#pragma once
// A segment's own tempo and confidence: a tempogram estimate over the segment's coarse onset
// frames refined by the regular-grid search over its fine frames.
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace quarn_analysis::segment_tempo {

struct OnsetData {
    std::span<const double> coarse;
    std::span<const double> fine;
    double coarse_rate = 43.06640625;
    double fine_rate = 172.265625;
    double sample_rate = 22050.0;
    std::size_t hop = 512;
};

// (bpm, confidence), or none when the segment is too short or its tempo is implausible.
std::optional<std::pair<double, double>> section_tempo(const OnsetData& onsets, double start,
                                                       double end, double global_bpm);

} // namespace quarn_analysis::segment_tempo
