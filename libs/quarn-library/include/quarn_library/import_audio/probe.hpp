#pragma once
// The RIFF/WAVE chunk walk an imported WAV passes before anything else reads it: the format
// chunk must be sane and come before the data, and no chunk may run past the end of the file.
#include "quarn_library/import_audio/error.hpp"

#include <cstddef>
#include <expected>
#include <span>

namespace quarn_library::import_audio::probe {

std::expected<void, error::ImportError> check_wav_header(std::span<const std::byte> bytes);

} // namespace quarn_library::import_audio::probe
