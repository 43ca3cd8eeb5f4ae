#pragma once
// Magnitude spectra of real frames for the detectors outside the analysis (the built-in tempo and
// key detectors): the analysis's own FFT, one real transform plan per object, and the magnitude
// √(re² + im²) of each bin in loops of the widest vector unit the processor has.
#include <cstddef>
#include <memory>
#include <span>

namespace quarn_analysis::spectrum {

class FrameMagnitudes {
public:
    // Frames of n samples (n >= 2).
    explicit FrameMagnitudes(std::size_t n);
    ~FrameMagnitudes();
    FrameMagnitudes(const FrameMagnitudes&) = delete;
    FrameMagnitudes& operator=(const FrameMagnitudes&) = delete;

    // Where the caller puts the frame: n doubles, kept as they are by magnitudes().
    std::span<double> frame();
    // The frame set to samples[from + j] × window[j] (the window holds n values), zero past the
    // samples' end; the products at the frame loops' width (stft::detail::use_frame_width).
    void load(std::span<const float> samples, std::size_t from, std::span<const double> window);
    // The magnitudes of the frame's unnormalised forward transform, bins 0 … out.size() − 1 (at
    // most n/2 + 1 of them), into out.
    void magnitudes(std::span<double> out);

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

namespace detail {
// The vector width of the magnitude loop (2, 4 or 8 doubles), where the processor has it; 0 goes
// back to the widest. For tests: every width gives the same bits.
bool use_magnitude_width(int width);
} // namespace detail

} // namespace quarn_analysis::spectrum
