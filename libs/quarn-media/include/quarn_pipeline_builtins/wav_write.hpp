#pragma once
// The pipeline's WAV writer: integer PCM with a 16-byte fmt chunk and, with a loop marker, a
// sampler ("smpl") chunk holding one forward loop.
#include "quarn_pipeline_builtins/loop_point.hpp"
#include "quarn_pipeline_builtins/pcm.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace quarn_pipeline_builtins::wav_write {

std::expected<std::vector<std::byte>, error::BuiltinError>
encode_wav(error::Stage stage, const pcm::PcmAudio& audio,
           const std::optional<loop_point::LoopMarker>& marker);

} // namespace quarn_pipeline_builtins::wav_write
