#pragma once
// A loop found in a piece of audio, as the WAV writer stores it in a sampler chunk.
#include <cstdint>

namespace quarn_pipeline_builtins::loop_point {

struct LoopMarker {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0; // exclusive
    std::uint32_t sample_rate = 0;
    bool operator==(const LoopMarker&) const = default;
};

} // namespace quarn_pipeline_builtins::loop_point
