#pragma once
// The frame driver every spectral routine shares: frame t is centred on sample t·hop (zeros
// outside the signal), windowed, transformed with one real FFT plan, and its power spectrum
// (n_fft/2 + 1 values) handed to the consumer in frame order.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace quarn_analysis::stft {

using FrameConsumer = std::function<void(std::size_t frame, std::span<const double> power)>;
// Where frame t's powers are to be made (n_fft/2 + 1 doubles), for a consumer that keeps them:
// they are then written there once instead of copied out of the driver's own row.
using FramePlace = std::function<double*(std::size_t frame)>;

// floor(len / hop) + 1.
std::size_t frame_count(std::size_t len, std::size_t hop);

std::vector<double> periodic_hann(std::size_t n);

// Stops with "n_fft >= 2 and hop >= 1" for a frame length below 2 or a hop of 0.
void for_each_power(std::span<const float> signal, std::size_t n_fft, std::size_t hop,
                    const FrameConsumer& consumer, const FramePlace& place = {});
void for_each_power_with(std::span<const float> signal, std::span<const double> window,
                         std::size_t n_fft, std::size_t hop, const FrameConsumer& consumer,
                         const FramePlace& place = {});

namespace detail {
// The vector width of the frame loops (2, 4 or 8 doubles), where the processor has it; 0 goes
// back to the widest. For tests: every width gives the same bits.
bool use_frame_width(int width);
} // namespace detail

} // namespace quarn_analysis::stft
