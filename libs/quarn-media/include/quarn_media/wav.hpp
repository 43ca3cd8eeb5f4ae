#pragma once
// The strict WAV reader: the facts of one complete RIFF/WAVE file (integer PCM, IEEE float, or
// WAVE_FORMAT_EXTENSIBLE carrying one of the two), or a refusal with a stable code. Every chunk,
// pad byte included, must lie inside the declared container and the container must fill the
// input exactly. Only chunk headers and the fmt chunk are looked at; sample data is never read
// or copied, so decoders take the samples in place from `dataOffset` and `dataBytes`.
//
// Every function is pure and may be called from any thread.
#include "quarn_contract/media.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_media::wav {

using quarn_contract::media::WavCodec;
using quarn_contract::media::WavFacts;

// A refusal: a fixed snake_case code and an English sentence. Shown as the sentence alone.
struct WavError {
    std::string_view code;
    std::string message;

    const std::string& display() const noexcept { return message; }
    bool operator==(const WavError&) const = default;
};

template <class T> using Result = std::expected<T, WavError>;

using Bytes = std::span<const std::byte>;

// The facts of a whole file held in memory.
Result<WavFacts> parse_wav(Bytes bytes);
Result<WavFacts> parse_wav(std::string_view bytes);

// The same, with any refusal dropped.
std::optional<WavFacts> try_parse_wav(Bytes bytes);
std::optional<WavFacts> try_parse_wav(std::string_view bytes);

// For bytes that may carry more after the RIFF container (a WAV cut out of a larger reply): the
// facts and the leading view that is exactly the declared container. Trailing bytes are never
// examined.
struct Prefix {
    WavFacts facts;
    Bytes container;
};
Result<Prefix> normalize_wav_prefix(Bytes bytes);

// The declared container length (RIFF size field + 8), from the first 12 bytes only.
Result<std::uint64_t> declared_container_bytes(Bytes bytes);

// The facts of a file on disk, read through an open descriptor without loading it: the chunk
// headers and the fmt chunk are read where they lie and the file's size stands for the input
// length, so the outcome is exactly that of `parse_wav` on the whole file. An I/O failure is
// refused with the code "read_failed" and the system's text.
Result<WavFacts> parse_wav_fd(int fd);

// What the chunk walk learns of the fmt chunk, checked by `check_format`.
struct FormatDescription {
    WavCodec codec = WavCodec::Pcm;
    std::uint32_t format_tag = 0;
    std::uint8_t codec_tag = 0;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t bits_per_sample = 0;
    std::optional<std::uint32_t> valid_bits;
    std::optional<std::uint32_t> channel_mask;
    std::uint32_t block_align = 0;
    std::uint64_t byte_rate = 0;
};

// The fmt chunk's consistency with itself and with the data size.
Result<void> check_format(const FormatDescription& format, std::uint64_t data_bytes);

} // namespace quarn_media::wav
