#pragma once
// A track's WAV file as the one mono 44100 Hz signal every built-in detector works on: the
// Core's strict WAV reader checks it, at most the first 480 seconds are decoded, the channels
// are averaged and the rate is brought to 44100 Hz by linear interpolation.
#include "quarn_contract/media.hpp"
#include "quarn_processors/errors.hpp"

#include <cstdint>
#include <optional>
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

inline constexpr std::string_view kNotWholeFrames =
    "the samples handed over are not the data chunk's whole frames";

// The mono signal of `decode_wav_frames` from the data chunk's frames handed over in pieces, in
// file order, so that the file's bytes are never held whole: the same values however the frames
// are split. Frames past the first kMaxSeconds are taken and let go.
class MonoFrames {
public:
    explicit MonoFrames(const quarn_contract::media::WavFacts& facts);
    // The next frames' bytes: whole frames, none past the data chunk's end (else refused with
    // kNotWholeFrames); a non-finite float sample is refused as `decode_wav_frames` refuses it,
    // and so is every later piece and the end.
    errors::Result<void> add(std::string_view frames);
    // The signal, once every frame was handed over (else refused with kNotWholeFrames).
    errors::Result<DecodedAudio> finish() &&;

private:
    quarn_contract::media::WavFacts facts_;
    std::vector<float> mono_;
    std::uint64_t keep_;     // the frames decoded: at most the first kMaxSeconds
    std::uint64_t seen_ = 0; // frames handed over so far
    // A refused sample ends the decode: every later piece and the end get the same refusal.
    std::optional<std::string> failed_;
};

namespace detail {
// The vector width of the loop over packed integer frames (2, 4 or 8 doubles), where the processor
// has it and QUARN_MAX_VECTOR_WIDTH allows it; 0 goes back to the widest. For tests: every width
// gives the same bits.
bool use_frame_width(int width);
} // namespace detail

} // namespace quarn_processors::builtin::decode
