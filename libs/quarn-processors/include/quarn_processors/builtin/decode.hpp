#pragma once
// A track's WAV file as the one mono 44100 Hz signal every built-in detector works on: the
// Core's strict WAV reader checks it, at most the first 480 seconds are decoded, the channels
// are averaged and the rate is brought to 44100 Hz by linear interpolation.
#include "quarn_contract/media.hpp"
#include "quarn_processors/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processors::builtin::decode {

inline constexpr std::uint64_t kMaxFileBytes = 536870912;
inline constexpr std::uint32_t kMaxSeconds = 480;
inline constexpr std::uint32_t kRate = 44100;

struct DecodedAudio {
    std::vector<float> samples;
    double duration = 0; // of the whole file, as the WAV reader reports it
    std::uint32_t sample_rate = kRate;
};

errors::Result<DecodedAudio> decode_wav_mono(const std::string& path);
errors::Result<DecodedAudio> decode_wav_mono_bytes(std::string_view bytes);
errors::Result<DecodedAudio> decode_wav_frames(std::string_view bytes,
                                               const quarn_contract::media::WavFacts& facts);

} // namespace quarn_processors::builtin::decode
