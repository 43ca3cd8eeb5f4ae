#pragma once
// Stereo width and balance per block of `hop` samples (blocks do not overlap).
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::stereo {

struct StereoSeries {
    std::vector<double> width;
    std::vector<double> balance;
};

// The series of a stream of `samples` samples per channel handed over in blocks of any length:
// the values of `stereo_pass` on the whole, computed in the same order. Samples past the
// announced count are left out.
class StereoPass {
public:
    // Stops with "hop >= 1" for a hop of 0.
    StereoPass(std::size_t hop, std::size_t n_frames, std::size_t samples);
    // Two blocks of one length.
    void push(std::span<const float> left, std::span<const float> right);
    // The frames closed so far and those still open, as the samples that came leave them.
    StereoSeries finish();

private:
    void close();

    std::size_t hop_, samples_, frames_;
    std::size_t at_ = 0;    // samples pushed so far
    std::size_t start_ = 0; // of the open frame
    std::size_t end_ = 0;
    float a_ = 0.0f, b_ = 0.0f, d_ = 0.0f;
    StereoSeries out_;
};

// Stops with "hop >= 1" for a hop of 0.
StereoSeries stereo_pass(std::span<const float> left, std::span<const float> right, std::size_t hop,
                         std::size_t n_frames);

} // namespace quarn_analysis::stereo
