#pragma once
// The strictly regular beat grid (one period, one phase) fitted to the tracked beats and the fine
// onset envelope, with its confidence, stability and tick scatter.
#include "quarn_analysis/beat_track.hpp"

#include <span>
#include <vector>

namespace quarn_analysis::grid {

struct RhythmGrid {
    std::vector<double> ticks;
    double bpm = 0.0;
    double confidence = 0.0;
    double agreement = 0.0;
    double scatter = 0.0;
    bool stable = false;
};

// Mean of the envelope's largest neighbourhood value at each countable tick of the grid (period
// p, phase phi, both in seconds) over `span` seconds; -1 with fewer than 4 countable ticks. `r`
// is already divided by its maximum.
double grid_score(double p, double phi, std::span<const double> r, double frame_rate, double span);

// x / max(x) (NaN ignored; a maximum of 0 divides by 1).
std::vector<double> normalise_by_max(std::span<const double> x);

RhythmGrid analyse_rhythm(const beat_track::BeatTicks& beats, std::span<const double> fine,
                          double frame_rate, double duration);

} // namespace quarn_analysis::grid
