#include "quarn_analysis/describe.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_analysis/snap.hpp"
#include "quarn_analysis/total_order.hpp"

#include <cmath>
#include <limits>

namespace quarn_analysis::describe {

using round::to_count;

namespace {

double capped(double x) {
    return std::isnan(x) ? 1.0 : std::min(x, 1.0);
}

} // namespace

double percentile(std::span<const double> values, double q) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v(values.begin(), values.end());
    order::sort_total(v);
    const std::size_t n = v.size();
    const double pos = static_cast<double>(n - 1) * (q / 100.0);
    const std::size_t lo = std::min(to_count(std::floor(pos)), n - 1);
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double f = pos - static_cast<double>(lo);
    if (f >= 0.5) return v[hi] - (1.0 - f) * (v[hi] - v[lo]);
    return v[lo] + f * (v[hi] - v[lo]);
}

SegmentRecord describe_span(const snap::SegmentSpan& span, const DescribeInput& in) {
    using round::round_dp;
    using schema::stored;
    SegmentRecord r;
    const std::size_t n = std::min({in.rms.size(), in.centroid.size(), in.percussive.size()});
    r.start = stored(round_dp(3, span.start));
    r.end = stored(round_dp(3, span.end));
    r.bar = span.bar.value_or(0);
    r.bars = span.bars.value_or(0);
    r.cluster = span.cluster;
    if (n > 0) {
        const std::size_t first = to_count(std::floor(span.start * in.rate));
        std::size_t last = to_count(std::floor(in.rate * span.end));
        last = std::max(last, first == std::numeric_limits<std::size_t>::max() ? first : first + 1);
        const std::size_t lo = std::min(n - 1, first);
        const std::size_t hi = std::max(std::min(n, last), lo + 1);
        double rs = 0.0, cs = 0.0, ps = 0.0;
        for (std::size_t i = lo; i < hi; ++i) {
            rs += in.rms[i];
            cs += in.centroid[i];
            ps += in.percussive[i];
        }
        const double count = static_cast<double>(hi - lo);
        const double pr = in.rms_ref == 0.0 ? 1.0 : in.rms_ref;
        const double pc = in.centroid_ref == 0.0 ? 1.0 : in.centroid_ref;
        r.energy = stored(round_dp(3, capped(rs / count / pr)));
        r.brightness = stored(round_dp(3, capped(cs / count / pc)));
        r.percussive_ratio = stored(round_dp(3, capped(ps / count)));
    }
    return r;
}

} // namespace quarn_analysis::describe
