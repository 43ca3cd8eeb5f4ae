#pragma once
// The WAV side of stem mixing: one stem file decoded into float samples, and a mix encoded as a
// 32-bit IEEE float WAV (quarn_media's float writer).
#include "quarn_stems/mix.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quarn_stems::mix::wav_io {

// The whole bytes of one WAV file, checked by the strict WAV reader (its message is the refusal),
// then read sample by sample in place: mono or stereo only, and every sample finite once it is a
// 32-bit float.
Refusal<StemBuffer> decode_stem_wav(std::span<const std::byte> bytes);

// Exactly kFloatWavHeaderBytes + 4·n bytes. The caller keeps n within kMaxMixSamples.
std::vector<std::byte> encode_wav_f32(const StemBuffer& buffer);

} // namespace quarn_stems::mix::wav_io
