#pragma once
// A track's WAV file as the one mono 44100 Hz signal every built-in detector works on: the
// Core's strict WAV reader checks it, at most the first 480 seconds are decoded, the channels
// are averaged and the rate is brought to 44100 Hz by linear interpolation.
#include "quarn_contract/media.hpp"
#include "quarn_processors/errors.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

namespace detail {
class Resampler;
} // namespace detail

// The mono signal of `decode_wav_frames` from the data chunk's frames handed over in pieces, in
// file order, handed back piece by piece, so that neither the file's bytes nor its signal are
// ever held whole: the same values however the frames are split. Frames past the first
// kMaxSeconds are taken and let go.
class MonoFrames {
public:
    explicit MonoFrames(const quarn_contract::media::WavFacts& facts);
    // The signal's samples first … end − 1 alone (end at most samples()), from the data chunk's
    // frames frames_from() … frames_end() − 1 handed over in pieces in order: the values the
    // whole decode gives them, so that ranges which follow one another give the whole signal.
    MonoFrames(const quarn_contract::media::WavFacts& facts, std::uint64_t first,
               std::uint64_t end);
    ~MonoFrames();
    MonoFrames(const MonoFrames&) = delete;
    MonoFrames& operator=(const MonoFrames&) = delete;

    // How many samples the whole signal has (the whole decode's pieces and end hand back all of
    // them).
    std::uint64_t samples() const;
    // The data chunk's frames to hand over: all of them for the whole signal.
    std::uint64_t frames_from() const { return from_; }
    std::uint64_t frames_end() const { return end_; }
    // The next frames' bytes: whole frames, none past frames_end() (else refused with
    // kNotWholeFrames); a non-finite float sample is refused as `decode_wav_frames` refuses it,
    // and so is every later piece and the end. The signal's next samples, good until the next
    // call.
    errors::Result<std::span<const float>> add(std::string_view frames);
    // The signal's last samples, once every frame was handed over (else refused with
    // kNotWholeFrames).
    errors::Result<std::span<const float>> finish();

private:
    quarn_contract::media::WavFacts facts_;
    std::uint64_t keep_;     // the frames decoded: at most the first kMaxSeconds
    std::uint64_t from_ = 0; // the frames handed over: from_ … end_ − 1
    std::uint64_t end_ = 0;
    std::uint64_t seen_ = 0; // frames handed over so far, from from_ on
    std::vector<float> piece_;
    std::vector<float> resampled_;
    std::unique_ptr<detail::Resampler> resampler_; // none at 44100 Hz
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
