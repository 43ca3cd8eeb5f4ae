#pragma once
// The project's audio decoder: a file of any supported container and codec into per-channel
// 32-bit float samples. WAV goes through quarn-media's strict reader (A-law and µ-law WAV through
// libsndfile), FLAC and Ogg Vorbis through libsndfile, MP3 through mpg123.
#include "quarn_analysis/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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

// What a stream read a block at a time holds.
struct StreamShape {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0; // per channel
};

// A WAV file (open at `fd`) that the strict reader takes, read `block_frames` frames at a time,
// so that neither its bytes nor its channels are ever held whole: `start` is told its shape
// first and may decline it; `block` then gets each block's frames, one span per channel, the
// last block shorter when the frames run out. False when the file is no such WAV, holds no frame
// or more than the limits allow, or `start` declined (no block was handed over then), and when a
// read fails or comes up short (the file changed meanwhile) after some blocks were; the blocks
// handed over hold exactly the samples `decode_file` gives.
bool read_wav_blocks(int fd, const Limits& limits, std::size_t block_frames,
                     const std::function<bool(const StreamShape&)>& start,
                     const std::function<void(std::span<const std::span<const float>>)>& block);

// Decode with the decoder's text.
AnalysisError decode_err(std::string_view decoder_text);

} // namespace quarn_analysis::decode
