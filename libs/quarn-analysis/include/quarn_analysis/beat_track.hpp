#pragma once
// Dynamic-programming beat tracking (Ellis 2007) over an onset envelope, and the beat ticks the
// structure pass takes from it: beat times, the global tempo and how evenly the beats fall.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::beat_track {

struct BeatTicks {
    std::vector<double> times;
    double bpm = 0.0;
    double agreement = 0.0;
};

// IEEE total order; odd count the middle value, even the mean of the two middle ones; empty 0.
double median(std::vector<double> values);

// Ascending frame indices of the beats; none for bpm <= 0 or an all-zero envelope.
std::vector<std::size_t> beat_track(std::span<const double> envelope, double frame_rate, double bpm,
                                    double tightness);

BeatTicks beat_ticks(std::span<const double> envelope, std::size_t hop, double sample_rate);

} // namespace quarn_analysis::beat_track
