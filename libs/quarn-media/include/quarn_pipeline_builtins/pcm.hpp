#pragma once
// Integer PCM as the pipeline steps hold it (16- or 24-bit, mono or stereo, 8 to 96 kHz, at most
// ten minutes) and its format rules.
#include "quarn_pipeline_builtins/error.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace quarn_pipeline_builtins::pcm {

using error::BuiltinError;
using error::Stage;

inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 96000;
inline constexpr std::uint64_t kMaxSeconds = 600;

struct PcmAudio {
    std::vector<std::int32_t> samples; // interleaved by frame, each within the bit depth
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;

    // The format rules, a whole number of frames, every sample within the bit depth's range.
    std::expected<void, BuiltinError> validate(Stage stage) const;
    bool operator==(const PcmAudio&) const = default;
};

// Bits, channels, rate, then the frame count (none; over 600 s at the rate).
std::expected<void, BuiltinError> check_format(Stage stage, std::uint32_t sample_rate,
                                               std::uint16_t channels, std::uint16_t bits,
                                               std::uint64_t frames);

} // namespace quarn_pipeline_builtins::pcm
