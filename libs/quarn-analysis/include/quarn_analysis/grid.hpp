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

// Each value's largest neighbourhood value (itself and the two beside it, NaN skipped) from 1 to
// n − 2, what a grid tick there counts; the two ends are never counted.
std::vector<double> neighbourhood_peaks(std::span<const double> r);

// The grid score of period p (seconds) at each of the phases (seconds), into out (as many as both
// hold): the mean of the neighbourhood peaks (of the envelope, already divided by its maximum)
// at each countable tick over `span` seconds, added tick by tick; -1 with fewer than 4 countable
// ticks. The ticks of all the phases are taken period by period, so that the envelope is read
// once, in order, where one phase after another would read all of it each time.
void grid_scores(double p, std::span<const double> phases, std::span<const double> peaks,
                 double frame_rate, double span, std::span<double> out);

// x / max(x) (NaN ignored; a maximum of 0 divides by 1).
std::vector<double> normalise_by_max(std::span<const double> x);

RhythmGrid analyse_rhythm(const beat_track::BeatTicks& beats, std::span<const double> fine,
                          double frame_rate, double duration);

} // namespace quarn_analysis::grid
