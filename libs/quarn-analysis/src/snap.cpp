#include "quarn_analysis/snap.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_analysis/tempogram.hpp"
#include "quarn_analysis/total_order.hpp"

#include <cmath>
#include <limits>

namespace quarn_analysis::snap {
namespace {

void link(std::vector<SegmentSpan>& spans, double duration) {
    for (std::size_t i = 0; i + 1 < spans.size(); ++i)
        spans[i].end = spans[i + 1].start;
    spans.front().start = 0.0;
    spans.back().end = duration;
}

std::uint32_t to_u32(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

} // namespace

std::vector<SegmentSpan> snap_to_downbeats(std::vector<SegmentSpan> spans,
                                           std::span<const double> D, double duration) {
    if (D.size() < 2 || spans.empty()) return spans;
    auto diffs = tempogram::successive_differences(D);
    const double b = order::median_in_place(diffs);
    for (auto& s : spans) {
        std::size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < D.size(); ++i) {
            const double dist = std::abs(D[i] - s.start);
            if (dist < best) {
                best = dist;
                nearest = i;
            }
        }
        if (best <= 0.5 * b) s.start = D[nearest];
        std::uint32_t bar = 0;
        for (double x : D)
            if (x < s.start + 0.000001) ++bar;
        s.bar = bar;
    }
    link(spans, duration);
    std::vector<SegmentSpan> kept;
    for (auto& s : spans)
        if (s.end - s.start > 1.0) kept.push_back(s);
    if (kept.empty()) return kept;
    link(kept, duration);
    for (auto& s : kept) {
        const double bars = round::round_half_even((s.end - s.start) / std::max(b, 0.000001));
        s.bars = std::max<std::uint32_t>(to_u32(bars), 1);
    }
    return kept;
}

} // namespace quarn_analysis::snap
