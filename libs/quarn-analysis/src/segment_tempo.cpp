#include "quarn_analysis/segment_tempo.hpp"

#include "quarn_analysis/grid.hpp"
#include "quarn_analysis/round.hpp"
#include "quarn_analysis/tempogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quarn_analysis::segment_tempo {

using round::to_count;

std::optional<std::pair<double, double>> section_tempo(const OnsetData& o, double start, double end,
                                                       double g) {
    const double fr = 172.265625, cr = 43.06640625;
    const std::size_t a = to_count(std::floor(start * fr));
    const std::size_t b = std::min(to_count(std::floor(end * fr)), o.fine.size());
    const std::size_t h = b >= a ? b - a : 0;
    const std::size_t c = to_count(std::floor(cr * start));
    const std::size_t e = std::min(to_count(std::floor(cr * end)), o.coarse.size());
    const std::size_t oc = e >= c ? e - c : 0;
    if (h < 128 || oc < 32 || static_cast<double>(h) / fr < 4.0) return std::nullopt;
    const tempogram::TempoSettings settings{g > 0.0 ? g : 120.0, 0.5, 8.0, 320.0};
    const double t = tempogram::tempo(o.coarse.subspan(c, oc), 512, settings, 22050.0);
    if (!(40.0 < t && t < 260.0)) return std::nullopt;
    const auto r = grid::normalise_by_max(o.fine.subspan(a, h));
    const auto peaks = grid::neighbourhood_peaks(r);
    const double span = static_cast<double>(h) / fr;
    const double q = 60.0 / t;
    double best = -1.0, P = q;
    std::vector<double> phases(48), scores(48);
    for (int i = 0; i <= 32; ++i) {
        const double w =
            i < 32 ? 0.96 * q + static_cast<double>(i) * (1.04 * q - 0.96 * q) * 0.03125 : 1.04 * q;
        for (std::size_t j = 0; j < 48; ++j)
            phases[j] = static_cast<double>(j) * (w / 48.0);
        grid::grid_scores(w, phases, peaks, fr, span, scores);
        for (const double sc : scores) {
            if (sc > best) {
                best = sc;
                P = w;
            }
        }
    }
    const std::size_t steps = std::max<std::size_t>(to_count(std::floor(4.0 * fr * P)), 64);
    phases.resize(steps);
    scores.resize(steps);
    for (std::size_t j = 0; j < steps; ++j)
        phases[j] = static_cast<double>(j) * (P / static_cast<double>(steps));
    grid::grid_scores(P, phases, peaks, fr, span, scores);
    for (const double sc : scores)
        if (!std::isnan(sc) && sc > best) best = sc;
    double sum = 0.0;
    for (double v : r)
        sum += v;
    double mean = sum / static_cast<double>(r.size());
    if (mean == 0.0) mean = 1e-9;
    double conf = std::clamp(((best / mean) - 1.0) / 1.5, 0.0, 1.0);
    if (std::isnan(conf)) conf = 0.0;
    return std::pair{60.0 / P, conf};
}

} // namespace quarn_analysis::segment_tempo
