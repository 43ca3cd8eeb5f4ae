#pragma once
// The tuning offset of a signal as a fraction of one constant-Q bin: a histogram of the
// deviation of spectral peak pitches from the equal-tempered grid.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_analysis::tuning {

// The pitch-peak consumer of the frame driver: per frame, parabolic-interpolated peaks between
// the first bin b0 and fmax whose magnitude exceeds a tenth of the frame's largest.
struct PitchPeaks {
    std::vector<float> magnitudes_buffer = std::vector<float>(1025);
    std::vector<std::uint32_t> peak_bins_buffer = std::vector<std::uint32_t>(1025);
    std::size_t b0 = 0;
    double bin_width = 0.0;
    double fmax = 0.0;
    double sample_rate = 0.0;
    std::vector<float> pitches;
    std::vector<float> magnitudes;

    void operator()(std::span<const double> power);
};

// The consumer set up for a signal at `sr` (first bin at 150 Hz, up to min(sr / 2, 4000 Hz)),
// and the tuning from what it collected over the frames of n_fft 2048 and hop 512.
PitchPeaks pitch_peaks_for(double sr);
double tuning_from_peaks(const PitchPeaks& peaks, std::size_t bins_per_octave);
double estimate_tuning(std::span<const float> y, std::size_t bins_per_octave, double sr);
double pitch_tuning(std::span<const float> frequencies, std::size_t bins_per_octave);

} // namespace quarn_analysis::tuning
