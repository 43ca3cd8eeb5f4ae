#pragma once
// Segment spans snapped to nearby downbeats and counted in bars.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn_analysis::snap {

struct SegmentSpan {
    std::optional<std::uint32_t> bar;
    std::optional<std::uint32_t> bars;
    double start = 0.0;
    double end = 0.0;
    std::uint32_t cluster = 0;

    bool operator==(const SegmentSpan&) const = default;
};

std::vector<SegmentSpan> snap_to_downbeats(std::vector<SegmentSpan> spans,
                                           std::span<const double> downbeats, double duration);

} // namespace quarn_analysis::snap
