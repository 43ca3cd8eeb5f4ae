#pragma once
// Signal steps of the built-in detectors, and the first-party tempo detector: spectral flux of
// Hann-windowed frames, a rectified onset envelope, an autocorrelation scored with its first
// three harmonics, the best local peak refined by parabolic interpolation, and alternatives.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_processors/errors.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quarn_processors::builtin::dsp {

// The unnormalised lag products of x for every lag from lo to hi inclusive, in lag order: for lag
// L the sum of x[j] * x[j + L] over j = 0 .. n-1-L, added left to right in doubles (0.0 when
// L >= n). No mean removal, no window; lo > hi gives an empty list. The result is bit-identical
// to the plain loop whatever the build vectorises, so detected tempos do not drift between
// builds. The caller bounds the range: one value is returned per lag.
std::vector<double> lag_products(std::span<const double> x, std::size_t lo, std::size_t hi);

// The tempo of a mono signal at `rate` Hz.
errors::Result<quarn_contract::sdk_types::BpmDetectionValueV1>
detect_bpm(std::span<const float> samples, double rate);

// The tempo detector's first step, the spectral flux of each frame, over a signal of `samples`
// samples handed over in pieces in order: the same values however it is split, without the
// signal ever held whole.
class FluxFrames {
public:
    explicit FluxFrames(std::size_t samples);
    // Frames first … end − 1 alone (end at most frames(samples)), from the signal's samples
    // from first_sample() to end_sample() handed over in pieces in order: each frame's value is
    // the one of the whole signal's, so the values of ranges that follow one another, put end to
    // end, are the whole signal's.
    FluxFrames(std::size_t samples, std::size_t first, std::size_t end);
    static std::size_t frames(std::size_t samples);
    // The samples the frames need (a frame's flux needs the frame before it as well).
    std::size_t first_sample() const;
    std::size_t end_sample() const;
    ~FluxFrames();
    FluxFrames(FluxFrames&&) noexcept;
    FluxFrames& operator=(FluxFrames&&) noexcept;

    void add(std::span<const float> piece);
    // One value per frame of the range that the pieces completed.
    std::vector<double> finish() &&;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The rest of the tempo detector, from the frames' flux of a signal at `rate` Hz.
errors::Result<quarn_contract::sdk_types::BpmDetectionValueV1>
tempo_of_flux(std::span<const double> flux, double rate);

} // namespace quarn_processors::builtin::dsp
