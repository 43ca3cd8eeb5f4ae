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

namespace detail {
// The vector width of the medians' rank counts (4, 8 or 16 keys), where the processor has it; 0
// goes back to the widest. For tests: every width gives the same medians.
bool use_rank_width(int width);
} // namespace detail

} // namespace quarn_analysis::hpss
