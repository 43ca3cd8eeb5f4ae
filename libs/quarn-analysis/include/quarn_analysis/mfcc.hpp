#pragma once
// 13 mel-frequency cepstral coefficients per log-mel frame: an orthonormal DCT-II.
#include "quarn_analysis/onset.hpp"

#include <array>
#include <vector>

namespace quarn_analysis::mfcc {

using Frame = std::array<double, 13>;

std::vector<Frame> mfcc_from_log_mel(const onset::LogMel& frames);

} // namespace quarn_analysis::mfcc
