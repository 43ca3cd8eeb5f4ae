#pragma once
// The level summary of one WAV file held in memory: its facts, a min/max peak envelope for
// drawing, peak and RMS amplitude, clipped samples and the audible bounds (where sound starts and
// ends). One pass over the samples, each read in place from the file's bytes. Also the analysis
// limits and the one-sample decoder that the loudness meter shares.
#include "quarn_media/wav.hpp"

#include "quarn_contract/media.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_media::analysis {

using quarn_contract::media::AudioAnalysis;
using quarn_contract::media::WavFacts;

inline constexpr std::uint64_t kMaxAnalysisBytes = 536'870'912; // 512 MiB
inline constexpr std::uint32_t kMaxChannels = 32;
inline constexpr std::uint32_t kMaxBuckets = 4096;

// A refusal of the WAV reader, unchanged, or one of the analysis' own (a code and a message).
// Shown as the message alone.
class AnalysisError {
public:
    struct Coded {
        std::string_view code;
        std::string message;
        bool operator==(const Coded&) const = default;
    };
    AnalysisError(wav::WavError e) : value_(std::move(e)) {}
    AnalysisError(Coded e) : value_(std::move(e)) {}

    std::string_view code() const noexcept;
    const std::string& message() const noexcept;
    const std::string& display() const noexcept { return message(); }
    const wav::WavError* wav() const noexcept { return std::get_if<wav::WavError>(&value_); }
    bool operator==(const AnalysisError&) const = default;

private:
    std::variant<wav::WavError, Coded> value_;
};

template <class T> using Result = std::expected<T, AnalysisError>;

// Containers above 512 MiB, more than 32 channels, then a bucket limit outside 1..4096.
Result<void> check_analysis_limits(const WavFacts& facts, std::uint32_t bucket_limit);

// The sample starting at `offset`, scaled to full scale 1.0 (integer PCM to [-1, 1)). The
// caller guarantees it lies inside the bytes.
double sample_at(wav::Bytes bytes, std::uint64_t offset, const WavFacts& facts);

// "non-finite sample at frame <f>, channel <c>".
AnalysisError non_finite_sample(std::uint64_t frame, std::uint32_t channel);

Result<AudioAnalysis> analyze_wav(wav::Bytes bytes, std::uint32_t bucket_limit);

} // namespace quarn_media::analysis
