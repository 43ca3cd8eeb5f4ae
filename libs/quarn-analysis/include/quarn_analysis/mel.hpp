#pragma once
// The mel filter bank on Slaney's mel scale with area normalisation, each filter stored as the
// span of bins from its first to its last positive weight.
#include <cstddef>
#include <vector>

namespace quarn_analysis::mel {

struct Filter {
    std::vector<double> weights;
    std::size_t start = 0;
};

double hz_to_mel(double hz);
double mel_to_hz(double mel);

struct MelBank {
    std::vector<Filter> filters;
    std::size_t n_bins = 0;

    static MelBank slaney(std::size_t n_fft, std::size_t n_mels, double sample_rate, double fmin,
                          double fmax);
};

} // namespace quarn_analysis::mel
