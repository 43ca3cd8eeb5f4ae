#pragma once
// The pipeline's narrow WAV reader: 16- and 24-bit integer PCM, mono or stereo, kept as integers.
// Separate from the Core's strict reader and narrower than it, with the pipeline's own errors.
#include "quarn_pipeline_builtins/pcm.hpp"

#include <filesystem>
#include <span>
#include <string_view>

namespace quarn_pipeline_builtins::wav_read {

inline constexpr std::uint64_t kMaxFileBytes = 346'648'576;

std::expected<pcm::PcmAudio, error::BuiltinError> decode_wav(error::Stage stage,
                                                             std::span<const std::byte> bytes);
std::expected<pcm::PcmAudio, error::BuiltinError> decode_wav(error::Stage stage,
                                                             std::string_view bytes);

// The size is judged from the file's metadata before anything is read.
std::expected<pcm::PcmAudio, error::BuiltinError> load_wav(error::Stage stage,
                                                           const std::filesystem::path& path);

} // namespace quarn_pipeline_builtins::wav_read
