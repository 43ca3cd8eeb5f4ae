#pragma once
// The beat tracker of the aubio-family tempo detector: every S hops it autocorrelates the
// detection-function frame and picks a beat period through a comb filterbank, first under a
// Rayleigh prior around 120 BPM and, once successive periods agree, under a Gaussian prior around
// the agreed period with a time signature of 3 or 4.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_processors::builtin::aubio_beat {

namespace state {

// 3 when the autocorrelation around three periods of g outweighs the one around four periods,
// else 4 (always 4 for g below 2).
int time_signature(std::span<const double> acf, std::size_t g);

} // namespace state

// The position of the largest value, ties going to the later index.
std::size_t max_index(std::span<const double> v);

class BeatTracking {
public:
    // `window` is W (a power of two, at least 4), `rho` the prior period in frames.
    BeatTracking(std::size_t window, double rho);

    // One tracking step on the detection-function frame (W values).
    void step(std::span<const double> frame);

    // The comb filterbank over the current autocorrelation: L values, the first and last 0.
    std::vector<double> filterbank(std::size_t combs, bool weighted) const;

    std::span<const double> autocorrelation() const { return acf_; }
    std::span<const double> rayleigh() const { return rayleigh_; }
    std::span<const double> gaussian() const { return gaussian_; }
    // Beat period in detection-function frames; 0 before the first step.
    double period() const { return period_; }
    double context_period() const { return context_; }
    int time_signature() const { return signature_; }

private:
    std::size_t window_, lags_;
    double rho_;
    std::vector<double> rayleigh_, gaussian_, acf_;
    int signature_ = 0;
    double context_ = 0, period_ = 0, last_ = 0, before_last_ = 0;
    int counter_ = 0;
    bool flagged_ = false;
};

} // namespace quarn_processors::builtin::aubio_beat
