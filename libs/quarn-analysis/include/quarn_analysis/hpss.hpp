#pragma once
// Harmonic and percussive energy per frame: median-filter separation of the magnitude
// spectrogram (31 frames across time, 31 bins across frequency) with soft masks.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::hpss {

struct Hpss {
    std::vector<float> harmonic;
    std::vector<float> percussive;
};

// One value per frame of the n_fft 2048 grid at `hop` (floor(len / hop) + 1 frames).
Hpss hpss_envelopes(std::span<const float> signal, std::size_t hop);

} // namespace quarn_analysis::hpss
