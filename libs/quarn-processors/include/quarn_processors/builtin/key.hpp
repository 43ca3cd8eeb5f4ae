#pragma once
// The first-party key detector: the harmonic pitch-class profile of the signal (peaks of each
// frame read as the first four harmonics of a note, against a tuning estimated from the peaks)
// correlated with major and minor key profiles at each tonic, with a small bonus for bass weight
// on the tonic.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_processors/errors.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quarn_processors::builtin::key_chroma {

struct Peak {
    double frequency = 0;
    double amplitude = 0;
};

struct Profiles {
    std::array<double, 12> chroma{};
    std::array<double, 12> bass{};
    std::size_t frames = 0;
};

// The peaks of one frame's magnitudes between about 60 Hz and 3500 Hz, strongest first, at most
// 60.
std::vector<Peak> frame_peaks(std::span<const double> magnitudes, double rate);

Profiles hpcp(std::span<const float> samples, double rate);

// The profiles of `hpcp` over a signal of `samples` samples at `rate` Hz handed over in pieces in
// order: the same values however it is split, without the signal ever held whole.
class PeakFrames {
public:
    PeakFrames(std::size_t samples, double rate);
    // Frames first … end − 1 alone (end at most frames(samples)), from the signal's samples from
    // first_sample() to end_sample() handed over in pieces in order: each frame's peaks are the
    // ones of the whole signal's.
    PeakFrames(std::size_t samples, double rate, std::size_t first, std::size_t end);
    static std::size_t frames(std::size_t samples);
    std::size_t first_sample() const;
    std::size_t end_sample() const;
    ~PeakFrames();
    PeakFrames(PeakFrames&&) noexcept;
    PeakFrames& operator=(PeakFrames&&) noexcept;

    void add(std::span<const float> piece);
    // The frames of `next`, whose range starts where this one's ends, after this one's: the
    // ranges of a signal joined in order give the profiles of the whole. `next` is left empty,
    // good only to be destroyed.
    void join(PeakFrames&& next);
    // Over the frames that the pieces completed.
    Profiles finish() &&;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quarn_processors::builtin::key_chroma

namespace quarn_processors::builtin::key {

// Pearson correlation; 0 when either side does not vary.
double correlation(const std::array<double, 12>& x, const std::array<double, 12>& y);

errors::Result<quarn_contract::sdk_types::KeyDetectionValueV1>
detect_key(std::span<const float> samples, double rate);

// The rest of the key detector, from the signal's profiles.
errors::Result<quarn_contract::sdk_types::KeyDetectionValueV1>
key_of(const key_chroma::Profiles& profiles);

} // namespace quarn_processors::builtin::key
