#pragma once
// Facts of one WAV file and what was measured in it: the container and format facts, the audible
// region with the parameters that found it, the peak envelope and the analysis summary. The WAV
// reader and the analysis that produce them belong to media; these are their records.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quarn_contract::media {

enum class WavCodec : std::uint8_t { Pcm, IeeeFloat };
enum class AudibleAlgorithm : std::uint8_t { SustainedChannelRmsV1 };
enum class AudibleClassification : std::uint8_t { Audible, Silent, Indeterminate };

} // namespace quarn_contract::media

template <> struct quarn_json::EnumTags<quarn_contract::media::WavCodec> {
    static constexpr std::array<std::string_view, 2> tags{"pcm", "ieee-float"};
};
template <> struct quarn_json::EnumTags<quarn_contract::media::AudibleAlgorithm> {
    static constexpr std::array<std::string_view, 1> tags{"sustained-channel-rms-v1"};
};
template <> struct quarn_json::EnumTags<quarn_contract::media::AudibleClassification> {
    static constexpr std::array<std::string_view, 3> tags{"audible", "silent", "indeterminate"};
};

namespace quarn_contract::media {

using quarn_json::field;
using quarn_json::Finite;

// The reader checks form only; the consistency of the facts (block align, byte rate, frames) is
// checked by whoever relies on it.
struct WavFacts {
    std::uint64_t container_bytes = 0;
    std::uint32_t format_tag = 0;
    std::uint8_t codec_tag = 0;
    WavCodec codec = WavCodec::Pcm;
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits_per_sample = 0;
    std::optional<std::uint32_t> valid_bits_per_sample; // extensible format only
    std::optional<std::uint32_t> channel_mask;          // extensible format only
    std::uint32_t block_align_bytes = 0;
    std::uint64_t byte_rate_bytes_per_sec = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t frames = 0;
    Finite duration_sec;

    bool operator==(const WavFacts&) const = default;
    static constexpr std::string_view json_name = "WavFacts";
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using W = WavFacts;
        return quarn_json::Fields{field("containerBytes", &W::container_bytes),
                                  field("formatTag", &W::format_tag),
                                  field("codecTag", &W::codec_tag),
                                  field("codec", &W::codec),
                                  field("sampleRateHz", &W::sample_rate_hz),
                                  field("channels", &W::channels),
                                  field("bitsPerSample", &W::bits_per_sample),
                                  field("validBitsPerSample", &W::valid_bits_per_sample),
                                  field("channelMask", &W::channel_mask),
                                  field("blockAlignBytes", &W::block_align_bytes),
                                  field("byteRateBytesPerSec", &W::byte_rate_bytes_per_sec),
                                  field("dataOffset", &W::data_offset),
                                  field("dataBytes", &W::data_bytes),
                                  field("frames", &W::frames),
                                  field("durationSec", &W::duration_sec)};
    }
};

// The five optional members also fall back to absent when the array form ends before them.
struct AudibleBounds {
    AudibleAlgorithm algorithm = AudibleAlgorithm::SustainedChannelRmsV1;
    Finite open_dbfs;
    Finite close_dbfs;
    std::uint64_t window_frames = 0;
    std::uint64_t open_windows = 0;
    std::uint64_t close_windows = 0;
    Finite attack_pad_ms;
    Finite reverb_pad_ms;
    AudibleClassification classification = AudibleClassification::Indeterminate;
    std::optional<std::uint64_t> detected_start_frame;
    std::optional<std::uint64_t> detected_end_frame_exclusive;
    std::optional<std::uint64_t> start_frame;
    std::optional<std::uint64_t> end_frame_exclusive;
    Finite leading_silence_sec;
    Finite trailing_silence_sec;
    std::optional<Finite> audible_duration_sec;

    bool operator==(const AudibleBounds&) const = default;
    static constexpr std::string_view json_name = "AudibleBounds";
    template <class = void> static constexpr auto json_fields() {
        using A = AudibleBounds;
        return quarn_json::Fields{
            field("algorithm", &A::algorithm),
            field("openDbfs", &A::open_dbfs),
            field("closeDbfs", &A::close_dbfs),
            field("windowFrames", &A::window_frames),
            field("openWindows", &A::open_windows),
            field("closeWindows", &A::close_windows),
            field("attackPadMs", &A::attack_pad_ms),
            field("reverbPadMs", &A::reverb_pad_ms),
            field("classification", &A::classification),
            field("detectedStartFrame", &A::detected_start_frame).defaulted(),
            field("detectedEndFrameExclusive", &A::detected_end_frame_exclusive).defaulted(),
            field("startFrame", &A::start_frame).defaulted(),
            field("endFrameExclusive", &A::end_frame_exclusive).defaulted(),
            field("leadingSilenceSec", &A::leading_silence_sec),
            field("trailingSilenceSec", &A::trailing_silence_sec),
            field("audibleDurationSec", &A::audible_duration_sec).defaulted()};
    }
};

// Written only.
struct PeakEnvelope {
    std::uint64_t frames = 0;
    std::uint32_t sample_rate_hz = 0;
    double duration_sec = 0;
    std::vector<double> min; // per bucket, samples clamped to -1..1
    std::vector<double> max;

    bool operator==(const PeakEnvelope&) const = default;
    static constexpr std::string_view json_name = "PeakEnvelope";
    template <class = void> static constexpr auto json_fields() {
        using P = PeakEnvelope;
        return quarn_json::Fields{
            field("frames", &P::frames), field("sampleRateHz", &P::sample_rate_hz),
            field("durationSec", &P::duration_sec), field("min", &P::min), field("max", &P::max)};
    }
};

// Written only.
struct AudioAnalysis {
    std::uint8_t version = 1;
    WavFacts source;
    PeakEnvelope peaks;
    double peak_amplitude = 0;
    double rms_amplitude = 0;
    std::uint64_t clipped_samples = 0;
    AudibleBounds audible;

    bool operator==(const AudioAnalysis&) const = default;
    static constexpr std::string_view json_name = "AudioAnalysis";
    template <class = void> static constexpr auto json_fields() {
        using A = AudioAnalysis;
        return quarn_json::Fields{field("version", &A::version),
                                  field("source", &A::source),
                                  field("peaks", &A::peaks),
                                  field("peakAmplitude", &A::peak_amplitude),
                                  field("rmsAmplitude", &A::rms_amplitude),
                                  field("clippedSamples", &A::clipped_samples),
                                  field("audible", &A::audible)};
    }
};

} // namespace quarn_contract::media

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::media::WavFacts);
QUARN_JSON_EXTERN_RECORD(quarn_contract::media::AudibleBounds);
QUARN_JSON_EXTERN_RECORD(quarn_contract::media::AudioAnalysis);
