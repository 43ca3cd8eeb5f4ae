#pragma once
// Compact series encodings: one byte per frame, base64 text.
#include <span>
#include <string>
#include <utility>

namespace quarn_analysis::encode {

// Bytes scaled by the 99.9th percentile (or the maximum when that is not above 1e-12); returns
// the text and the unrounded divisor.
std::pair<std::string, double> norm_encode(std::span<const double> v);
// Values in 0..1 as bytes 0..255 (saturating).
std::string unit_encode(std::span<const double> v);
// NaN gives 0; otherwise clamped to 0..255 and truncated.
std::string b64_uint8(std::span<const double> values);

} // namespace quarn_analysis::encode
