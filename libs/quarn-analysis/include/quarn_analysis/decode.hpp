#pragma once
// The project's audio decoder: a file of any supported container and codec into per-channel
// 32-bit float samples. WAV goes through quarn-media's strict reader (A-law and µ-law WAV through
// libsndfile), FLAC and Ogg Vorbis through libsndfile, MP3 through mpg123.
#include "quarn_analysis/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_analysis::decode {

struct Audio {
    std::vector<std::vector<float>> channels; // all of one length, channel 0 never empty
    std::uint32_t sample_rate = 0;
};

// What a decode may hold: the file is read whole and decoded whole, so both are capped while
// they grow.
struct Limits {
    std::uint64_t max_file_bytes = std::uint64_t{1} << 30; // 1 GiB
    std::uint64_t max_samples = std::uint64_t{768} << 20;  // all channels, about 3 GiB of floats
};

// Io when the file cannot be opened or read; otherwise as `decode_stream`.
Result<Audio> decode_file(const std::filesystem::path& path, const Limits& limits = {});

// The whole file's bytes, with the extension as a hint ("wav", "mp3", ...). The container is
// recognised from its leading bytes; the hint only breaks ties for headerless MP3.
Result<Audio> decode_stream(std::string bytes, std::optional<std::string> hint,
                            const Limits& limits = {});

// Decode with the decoder's text.
AnalysisError decode_err(std::string_view decoder_text);

} // namespace quarn_analysis::decode
