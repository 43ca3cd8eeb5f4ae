#pragma once
// Cutting one take to an exact musical length: from its first frame to a whole number of bars at
// a tempo, optionally moved to a nearby rising zero crossing, with the loop's marker as the WAV
// writer stores it in a sampler chunk.
#include "quarn_pipeline_builtins/pcm.hpp"

#include <cstdint>
#include <expected>

namespace quarn_pipeline_builtins::loop_point {

struct LoopMarker {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0; // exclusive
    std::uint32_t sample_rate = 0;
    std::uint32_t bpm_milli = 0;
    std::uint32_t bars = 0;
    bool snapped = false; // a rising zero crossing lies exactly at end_frame
    bool operator==(const LoopMarker&) const = default;
};

struct LoopParams {
    std::uint32_t bpm_milli = 120000; // thousandths of a beat per minute, 20000..=400000
    std::uint32_t bars = 4;           // 1..=64
    std::uint32_t beats_per_bar = 4;  // 1..=16
    std::uint32_t snap_window_ms = 0; // 0..=20
    bool trim_to_loop = true;

    // The first setting out of range, as a "bad-params" error of the stage "loop-point".
    std::expected<void, error::BuiltinError> validate() const;
};

// r * bars * beats * 60000 / bpm_milli frames, to the nearest integer (a half going up).
std::uint64_t loop_frames(std::uint32_t sample_rate, const LoopParams& params);

struct LoopCut {
    pcm::PcmAudio audio;
    LoopMarker marker;
};

// The audio cut after the loop's end (when `trim_to_loop`) and its marker. "loop-too-short" when
// the take is shorter than the loop.
std::expected<LoopCut, error::BuiltinError> loop_point(const pcm::PcmAudio& audio,
                                                       const LoopParams& params);

} // namespace quarn_pipeline_builtins::loop_point
