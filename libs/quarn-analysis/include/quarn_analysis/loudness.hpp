#pragma once
// The loudness block: EBU R 128 integrated loudness and loudness range (the media library's meter;
// the tests hold it to libebur128's) and the largest sample level in dB.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace quarn_analysis::loudness {

struct Loudness {
    std::optional<double> integrated_lufs;
    double true_peak_db = -120.0;
    std::optional<double> range;

    // {"integratedLufs", "truePeakDb", "range"}; absent values are null.
    quarn_json::Object to_json() const;
};

std::optional<std::pair<double, double>>
loudness_r128(std::span<const float> left, std::span<const float> right, std::uint32_t rate);
Loudness analyse_loudness(std::span<const float> left, std::span<const float> right,
                          std::uint32_t rate);

} // namespace quarn_analysis::loudness
