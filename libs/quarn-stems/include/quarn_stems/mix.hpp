#pragma once
// Mixing the stems of a stem set back into one stereo track: per stem a gain in dB, a pan
// position, mute and solo. Pure, in-memory work: the caller reads the stem files, decodes them
// (mix/wav_io.hpp), mixes, and stores the encoded result. Every function may run on any thread.
#include "quarn_contract/stem_mix.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarn_stems::mix {

// The request's channel record also serves the mixer: role, gainDb, pan, mute, solo, written in
// that order for the new track's record.
using StemMixChannel = quarn_contract::stem_mix::StemMixChannel;

// Audio as 32-bit float samples interleaved by frame; nominally -1..1, not enforced.
struct StemBuffer {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    // Samples divided by channels (a channel count of 0 counts as 1).
    std::uint64_t frames() const;
};

// Each refusal is a plain text for the caller to turn into its own error.
template <class T> using Refusal = std::expected<T, std::string>;

// Per channel in order: gain within -60..12 dB, |pan| <= 1, a role not seen before. NaN fails
// both range checks.
Refusal<void> validate_channels(std::span<const StemMixChannel> channels);

// A stereo mix as long as the longest stem. Solo wins over mute; pans are constant-power and
// unity at the centre; sums are kept in 64 bits and rounded once. Nothing is clipped.
Refusal<StemBuffer> mix_buffers(std::span<const std::pair<StemMixChannel, StemBuffer>> pairs);

// 20·log10 of the largest absolute sample; minus infinity for silence or no samples.
double peak_db(const StemBuffer& buffer);

// The largest mix that still fits the 32-bit size fields of a WAV (the RIFF size counts the float
// header's 50 bytes after its first 8); the caller refuses more.
inline constexpr std::uint64_t kMaxMixSamples = 1'073'741'811;

} // namespace quarn_stems::mix
