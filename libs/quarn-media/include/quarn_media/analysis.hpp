#pragma once
// The level summary of one WAV file held in memory: its facts, a min/max peak envelope for
// drawing, peak and RMS amplitude, clipped samples and the audible bounds (where sound starts and
// ends), or those figures without the audible bounds. One pass over the samples, each read in place
// from the file's bytes. Also the analysis limits and the one-sample decoder that the loudness
// meter shares.
#include "quarn_media/wav.hpp"

#include "quarn_contract/media.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quarn_media::analysis {

using quarn_contract::media::AudioAnalysis;
using quarn_contract::media::WavFacts;

inline constexpr std::uint64_t kMaxAnalysisBytes = 536'870'912; // 512 MiB
inline constexpr std::uint32_t kMaxChannels = 32;
inline constexpr std::uint32_t kMaxBuckets = 4096;

// A refusal of the WAV reader, unchanged, or one of the analysis' own (a code and a message).
// Shown as the message alone.
class WavAnalysisError {
public:
    struct Coded {
        std::string_view code;
        std::string message;
        bool operator==(const Coded&) const = default;
    };
    WavAnalysisError(wav::WavError e) : value_(std::move(e)) {}
    WavAnalysisError(Coded e) : value_(std::move(e)) {}

    std::string_view code() const noexcept;
    const std::string& message() const noexcept;
    const std::string& display() const noexcept { return message(); }
    const wav::WavError* wav() const noexcept { return std::get_if<wav::WavError>(&value_); }
    bool operator==(const WavAnalysisError&) const = default;

private:
    std::variant<wav::WavError, Coded> value_;
};

template <class T> using Result = std::expected<T, WavAnalysisError>;

// Containers above 512 MiB, more than 32 channels, then a bucket limit outside 1..4096.
Result<void> check_analysis_limits(const WavFacts& facts, std::uint32_t bucket_limit);

// The sample layouts a WAV can hold: integer PCM of 8, 16, 24 or 32 bits, float of 32 or 64.
enum class SampleLayout : std::uint8_t { Pcm8, Pcm16, Pcm24, Pcm32, Float32, Float64 };
SampleLayout sample_layout(const WavFacts& facts);

template <SampleLayout L> using LayoutTag = std::integral_constant<SampleLayout, L>;
// Calls `f(LayoutTag<L>{})` for the layout given, so that a loop templated on the layout is picked
// once per file rather than per sample; every call of `f` gives the same type.
template <class F> decltype(auto) with_layout(SampleLayout layout, F&& f) {
    switch (layout) {
    case SampleLayout::Pcm8:
        return f(LayoutTag<SampleLayout::Pcm8>{});
    case SampleLayout::Pcm16:
        return f(LayoutTag<SampleLayout::Pcm16>{});
    case SampleLayout::Pcm24:
        return f(LayoutTag<SampleLayout::Pcm24>{});
    case SampleLayout::Pcm32:
        return f(LayoutTag<SampleLayout::Pcm32>{});
    case SampleLayout::Float32:
        return f(LayoutTag<SampleLayout::Float32>{});
    case SampleLayout::Float64:
        break;
    }
    return f(LayoutTag<SampleLayout::Float64>{});
}

// The sample at `p` in a known layout, scaled to full scale 1.0 (integer PCM to [-1, 1)). Inline
// so that loops over a whole file can pick the layout once rather than per sample.
template <SampleLayout L> inline double sample_as(const std::byte* p) {
    auto le32 = [](const std::byte* q) {
        return std::to_integer<std::uint32_t>(q[0]) | (std::to_integer<std::uint32_t>(q[1]) << 8) |
               (std::to_integer<std::uint32_t>(q[2]) << 16) |
               (std::to_integer<std::uint32_t>(q[3]) << 24);
    };
    if constexpr (L == SampleLayout::Float32) {
        return static_cast<double>(std::bit_cast<float>(le32(p)));
    } else if constexpr (L == SampleLayout::Float64) {
        return std::bit_cast<double>(static_cast<std::uint64_t>(le32(p)) |
                                     (static_cast<std::uint64_t>(le32(p + 4)) << 32));
    } else if constexpr (L == SampleLayout::Pcm8) {
        return (std::to_integer<int>(p[0]) - 128) * 0.0078125;
    } else if constexpr (L == SampleLayout::Pcm16) {
        const auto v = static_cast<std::int16_t>(std::to_integer<std::uint16_t>(p[0]) |
                                                 (std::to_integer<std::uint16_t>(p[1]) << 8));
        return v * 0.000030517578125;
    } else if constexpr (L == SampleLayout::Pcm24) {
        std::int32_t v = std::to_integer<std::int32_t>(p[0]) |
                         (std::to_integer<std::int32_t>(p[1]) << 8) |
                         (std::to_integer<std::int32_t>(p[2]) << 16);
        if (v & 0x800000) v -= 0x1000000;
        return v * 1.1920928955078125e-7;
    } else {
        return static_cast<std::int32_t>(le32(p)) * 4.656612873077393e-10;
    }
}

// The sample starting at `offset`, scaled to full scale 1.0 (integer PCM to [-1, 1)). The
// caller guarantees it lies inside the bytes.
double sample_at(wav::Bytes bytes, std::uint64_t offset, const WavFacts& facts);

// "non-finite sample at frame <f>, channel <c>".
WavAnalysisError non_finite_sample(std::uint64_t frame, std::uint32_t channel);

Result<AudioAnalysis> analyze_wav(wav::Bytes bytes, std::uint32_t bucket_limit);

// The level figures of `analyze_wav` alone, without the audible bounds: the same values, from a
// pass that keeps no window levels.
struct WavLevels {
    WavFacts source;
    quarn_contract::media::PeakEnvelope peaks;
    double peak_amplitude = 0;
    double rms_amplitude = 0;
    std::uint64_t clipped_samples = 0;
};
Result<WavLevels> wav_levels(wav::Bytes bytes, std::uint32_t bucket_limit);

inline constexpr std::string_view kFramesOutsideData =
    "the samples handed over are not the data chunk's whole frames";

struct LevelsState;

// The figures of `wav_levels` from the data chunk's frames handed over in pieces, in file order,
// so that a file read a block at a time is never held whole: the same values however the frames
// are split.
class WavLevelsPass {
public:
    // Refused as `wav_levels` refuses facts beyond the analysis limits.
    static Result<WavLevelsPass> start(const WavFacts& facts, std::uint32_t bucket_limit);
    WavLevelsPass(WavLevelsPass&&) noexcept;
    WavLevelsPass& operator=(WavLevelsPass&&) noexcept;
    ~WavLevelsPass();

    // The next frames' bytes: whole frames, none past the data chunk's end (else refused with
    // kFramesOutsideData). A non-finite float sample is refused as `wav_levels` refuses it, and
    // so is every later piece and the end.
    Result<void> add(wav::Bytes frames);
    // The figures, once every frame was handed over (else refused with kFramesOutsideData).
    Result<WavLevels> finish() &&;

private:
    explicit WavLevelsPass(std::unique_ptr<LevelsState> state);
    std::unique_ptr<LevelsState> state_;
};

namespace detail {
// The vector width (8, 4 or 2 doubles) of the level pass's kernels (reading 16-bit samples,
// adding squares), where the processor has it; 0 goes back to the widest. For tests: every width
// gives the same figures.
bool use_level_width(int width);
} // namespace detail

} // namespace quarn_media::analysis
