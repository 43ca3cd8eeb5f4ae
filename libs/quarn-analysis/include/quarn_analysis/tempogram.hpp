#pragma once
// One global tempo from an onset envelope: the windowed autocorrelation tempogram averaged over
// the track, each lag weighted by a log-normal prior around a start tempo.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::tempogram {

struct TempoSettings {
    double start_bpm = 120.0;
    double std_bpm = 1.0;
    double ac_size = 8.0;
    double max_tempo = 320.0;
};

inline constexpr TempoSettings kStandard{120.0, 1.0, 8.0, 320.0};

std::vector<double> mean_tempogram(std::span<const double> onset, std::size_t win_length);

// The tempo in bpm, or 0.0 when there is none.
double tempo(std::span<const double> onset, std::size_t hop, const TempoSettings& settings,
             double sr);

// Beat-grid helpers shared by the tracker, the ticks and the downbeat finder.
std::vector<std::size_t> local_maxima(std::span<const double> x, std::size_t lo, std::size_t hi);
std::vector<std::size_t> true_indices(std::span<const bool> flags, std::size_t lo, std::size_t hi);
std::vector<double> gather(std::span<const double> values, std::span<const std::size_t> indices);
std::vector<double> successive_differences(std::span<const double> x);
std::vector<double> sample_at(std::span<const double> times, double scale,
                              std::span<const double> values, std::size_t max_index);

} // namespace quarn_analysis::tempogram
