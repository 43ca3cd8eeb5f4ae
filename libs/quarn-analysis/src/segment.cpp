#include "quarn_analysis/segment.hpp"

#include "quarn_analysis/kmeans.hpp"
#include "quarn_analysis/laplacian.hpp"
#include "quarn_analysis/path_enhance.hpp"
#include "quarn_analysis/recurrence.hpp"
#include "quarn_analysis/round.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quarn_analysis::segment {

std::vector<std::uint32_t> cluster_labels(const sync::BeatSync& bs, double duration) {
    const std::size_t n = bs.chroma.size();
    if (n <= 1) return {};
    // One n x n matrix at a time, each step working in the last one's place: over a long track's
    // every beat each is tens of megabytes.
    auto G =
        laplacian::balanced_graph(path_enhance::path_enhance(recurrence::affinity(bs.chroma), 15),
                                  laplacian::path_weights(bs.mfcc));
    double kc = round::round_half_even(duration / 25.0);
    if (std::isnan(kc)) kc = 4.0;
    kc = std::clamp(kc, 4.0, 12.0);
    const std::size_t k = std::min(static_cast<std::size_t>(kc), n - 1);
    const auto L = laplacian::normalized_laplacian(std::move(G));
    const auto rows = laplacian::embedding(L, k);
    if (!rows) return {};
    return kmeans::kmeans(*rows, k, 10);
}

std::vector<SegmentSpan> label_segments(std::span<const std::uint32_t> labels,
                                        std::span<const double> times, double duration) {
    std::vector<std::size_t> borders{0};
    for (std::size_t i = 1; i < labels.size(); ++i)
        if (labels[i] != labels[i - 1]) borders.push_back(i);
    borders.push_back(labels.size());
    std::vector<SegmentSpan> out;
    auto at = [&](std::size_t i) {
        const double t = i < times.size() ? times[i] : duration;
        return std::isnan(t) ? duration : std::min(t, duration);
    };
    for (std::size_t q = 0; q + 1 < borders.size(); ++q) {
        const std::size_t a = borders[q], b = borders[q + 1];
        const double start = at(a);
        const double end = b < times.size() ? at(b) : duration;
        if (start < end && a < labels.size())
            out.push_back({std::nullopt, std::nullopt, start, end, labels[a]});
    }
    return out;
}

std::vector<SegmentSpan> merge_short(std::vector<SegmentSpan> spans, double min_len,
                                     double duration) {
    if (spans.empty()) return spans;
    while (spans.size() > 2) {
        auto f = std::find_if(spans.begin(), spans.end(),
                              [&](const SegmentSpan& s) { return s.end - s.start < min_len; });
        if (f == spans.end()) break;
        const auto fi = static_cast<std::size_t>(f - spans.begin());
        std::size_t ni;
        if (fi == 0)
            ni = 1;
        else if (fi == spans.size() - 1)
            ni = fi - 1;
        else
            ni = spans[fi - 1].cluster == spans[fi].cluster ? fi - 1 : fi + 1;
        const SegmentSpan gone = spans[fi];
        auto& nb = spans[ni];
        nb.start = std::isnan(nb.start) ? gone.start : std::min(nb.start, gone.start);
        nb.end = std::isnan(nb.end) ? gone.end : std::max(nb.end, gone.end);
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(fi));
    }
    spans.front().start = 0.0;
    spans.back().end = duration;
    return spans;
}

std::vector<SegmentSpan> segment_track(std::span<const float> y, double sr,
                                       std::span<const double> downbeats, double duration,
                                       const std::vector<chroma::Frame>* chroma,
                                       const onset::LogMel* log_mel) {
    const auto bs = sync::beat_sync(y, sr, chroma, log_mel);
    const auto labels = cluster_labels(bs, duration);
    if (labels.empty()) return {};
    std::vector<double> times;
    times.reserve(bs.bounds.size());
    for (std::size_t b : bs.bounds)
        times.push_back(static_cast<double>(b) * 512.0 / sr);
    auto spans = label_segments(labels, times, duration);
    spans = merge_short(std::move(spans), 8.0, duration);
    return snap::snap_to_downbeats(std::move(spans), downbeats, duration);
}

} // namespace quarn_analysis::segment
