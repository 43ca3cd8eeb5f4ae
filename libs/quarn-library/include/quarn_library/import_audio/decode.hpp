#pragma once
// Decoding of an imported file (WAV, FLAC, MP3, Ogg Vorbis) to a plain 16- or 24-bit PCM WAV in
// memory, through libsndfile (which reads MP3 through libmpg123). The length limit is checked
// from the stream's stated length first and again with every block appended, so a stream that
// decodes to far more than it claims is stopped as soon as it passes the limit.
#include "quarn_library/import_audio/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_library::import_audio {
enum class SourceFormat;
using Bytes = std::vector<std::byte>;
} // namespace quarn_library::import_audio

namespace quarn_library::import_audio::decode {

using error::ImportError;

// The WAV being built: the header's 44 bytes are reserved up front and written by `finish`.
class Writer {
public:
    Writer(std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bits);

    std::uint16_t channels() const noexcept { return channels_; }
    std::uint32_t sample_rate() const noexcept { return sample_rate_; }
    std::uint16_t bits() const noexcept { return bits_; }
    std::uint64_t frames() const noexcept { return frames_; }

    // Appends interleaved frames given as signed 32-bit samples (the top bits are kept).
    void append(std::span<const std::int32_t> interleaved);
    // The complete WAV, or TooLarge when its data would not fit a 32-bit size.
    std::expected<Bytes, ImportError> finish() &&;

private:
    Bytes buffer_;
    std::uint16_t channels_;
    std::uint32_t sample_rate_;
    std::uint16_t bits_;
    std::uint64_t frames_ = 0;
};

// A decoding library's error as Corrupt with its text.
ImportError corrupt(std::string_view text);

std::expected<Bytes, ImportError> decode(std::shared_ptr<const Bytes> source, SourceFormat format);

} // namespace quarn_library::import_audio::decode
