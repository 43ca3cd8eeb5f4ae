#pragma once
// The aubio-family tempo detector (a port of aubio 0.4.9's tempo tracking): a spectral-flux onset
// detection function, thresholded by an adaptive peak picker, feeds a two-state comb-filterbank
// beat tracker whose last beat period gives the tempo. Each call is self-contained.
#include "quarn_processors/errors.hpp"

#include "quarn_analysis/spectrum.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_processors::builtin::aubio_tempo {

inline constexpr std::size_t kHop = 512;
inline constexpr std::size_t kFrame = 1024;
inline constexpr std::size_t kBins = kFrame / 2 + 1;

// The sizes that follow from a sample rate: the detection-function window W (in hops), the step S
// and lag count L (both W / 4), and the prior period rho (hops per beat at 120 BPM).
struct Sizes {
    std::size_t window = 0;
    std::size_t step = 0;
    std::size_t lags = 0;
    double rho = 0;
};

// Refuses rates that are not finite or not above zero, and rates too low to give W >= 4. A rate
// so high that W cannot be represented gives `window` 0: no tracking step can ever run.
errors::Result<Sizes> sizes_for(double rate);

// Spectral flux of 1024-sample Hann-windowed frames advanced by one hop at a time.
class SpecFlux {
public:
    SpecFlux();
    // Takes the next hop of samples (exactly `kHop` of them) and gives the hop's flux: the summed
    // growth of the magnitudes of bins 0..512 since the previous hop.
    double process(std::span<const float> hop);

private:
    std::vector<double> window_, buffer_, previous_, current_;
    quarn_analysis::spectrum::FrameMagnitudes spectrum_{kFrame};
};

// Zero-phase (forward then backward) filtering of the seven-value history with the picker's
// second-order low-pass section.
std::array<double, 7> filtfilt(const std::array<double, 7>& x);

// The adaptive threshold of the onset peak picker over the last seven flux values.
class PeakPicker {
public:
    // Appends the flux (dropping the oldest value) and gives the thresholded value.
    double push(double flux);

private:
    std::array<double, 7> history_{};
};

// The tempo in beats per minute.
errors::Result<double> aubio_bpm(std::span<const float> samples, double rate);

} // namespace quarn_processors::builtin::aubio_tempo
