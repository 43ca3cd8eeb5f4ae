#pragma once
// The waveform overview: minimum and maximum per bucket as signed bytes scaled to the loudest
// sample, base64 text, at 2048 and 8192 buckets.
#include "quarn_json/value.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace quarn_analysis::peaks {

std::string peaks_int8(std::span<const float> signal, std::size_t buckets);
quarn_json::Object peaks_block(std::span<const float> signal);

} // namespace quarn_analysis::peaks
