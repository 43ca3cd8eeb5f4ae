#pragma once
// The music-tempo-family tempo detector (a port of the onset-clustering estimator music-tempo
// 1.0.3, Dixon 2001 family): spectral-flux onsets, inter-onset intervals clustered into tempo
// hypotheses, and competing beat-tracking agents whose best member gives the tempo. It times its
// frames as 0.01 s per hop of 441 samples, so it expects 44100 Hz audio.
#include "quarn_processors/errors.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quarn_processors::builtin::music_tempo {

inline constexpr std::size_t kFrame = 2048;
inline constexpr std::size_t kHop = 441;
inline constexpr double kFrameTime = 0.01;

// The scaled periodic Hamming analysis window.
const std::vector<double>& analysis_window();

// The spectral flux of every frame (ceil(n / 441) of them).
std::vector<double> spectral_flux(std::span<const float> samples);

// The flux scaled to zero mean and unit variance (a constant flux only loses its mean).
std::vector<double> normalise(std::vector<double> flux);

// The frame indices that are onset peaks of the normalised flux.
std::vector<std::size_t> peaks(std::span<const double> sf);

// The tempo of a beat interval in seconds: beats per minute rounded to three decimal places,
// halves away from zero.
double tempo_of_interval(double interval);

// The tempo in beats per minute, to three decimal places.
errors::Result<double> music_tempo_bpm(std::span<const float> samples);

} // namespace quarn_processors::builtin::music_tempo
