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
    ~PeakFrames();
    PeakFrames(PeakFrames&&) noexcept;
    PeakFrames& operator=(PeakFrames&&) noexcept;

    void add(std::span<const float> piece);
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
