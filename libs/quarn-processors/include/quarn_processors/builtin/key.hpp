#pragma once
// The first-party key detector: the harmonic pitch-class profile of the signal (peaks of each
// frame read as the first four harmonics of a note, against a tuning estimated from the peaks)
// correlated with major and minor key profiles at each tonic, with a small bonus for bass weight
// on the tonic.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_processors/errors.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_processors::builtin::key_chroma {

struct Peak {
    double frequency = 0;
    double amplitude = 0;
};

struct Profiles {
    std::array<double, 12> chroma{};
    std::array<double, 12> bass{};
    std::size_t frames = 0;
};

// The peaks of one frame's magnitudes between about 60 Hz and 3500 Hz, strongest first, at most
// 60.
std::vector<Peak> frame_peaks(std::span<const double> magnitudes, double rate);

Profiles hpcp(std::span<const float> samples, double rate);

} // namespace quarn_processors::builtin::key_chroma

namespace quarn_processors::builtin::key {

// Pearson correlation; 0 when either side does not vary.
double correlation(const std::array<double, 12>& x, const std::array<double, 12>& y);

errors::Result<quarn_contract::sdk_types::KeyDetectionValueV1>
detect_key(std::span<const float> samples, double rate);

} // namespace quarn_processors::builtin::key
