#pragma once
// The frame loops' windowing for the detectors' spectra too: one loop, at the width the frame
// loops run (stft::detail::use_frame_width chooses it for both).
#include <cstddef>

namespace quarn_analysis::stft {

// in[i] = x[i] × w[i] for i < n, each product rounded on its own.
void window_frame(double* in, const float* x, const double* w, std::ptrdiff_t n);

} // namespace quarn_analysis::stft
