#pragma once
// What the tempo detector tests share: click tracks at a known tempo, the one-percent rule a
// detected tempo is held to, a refusal's text, and the names they use.
#include "wav_writer.hpp"

#include "quarn_processors/builtin/aubio_beat.hpp"
#include "quarn_processors/builtin/aubio_tempo.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_processors/builtin/music_tempo.hpp"
#include "quarn_processors/builtin/music_tempo_agents.hpp"
#include "quarn_processors/builtin/music_tempo_track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ported_tempo_test {

using namespace quarn_processors::builtin;
using namespace quarn_processors::testing;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A click (a 64-sample decaying ramp) at every beat of `bpm`, `seconds` long at 44100 Hz.
inline std::vector<float> click_track(double bpm, double seconds, double level = 0.8) {
    const auto n = static_cast<std::size_t>(seconds * 44100);
    std::vector<float> x(n, 0.0f);
    const double period = 44100.0 * 60.0 / bpm;
    for (std::size_t beat = 0;; ++beat) {
        const auto at = static_cast<std::size_t>(std::llround(static_cast<double>(beat) * period));
        if (at >= n) break;
        for (std::size_t k = 0; k < 64 && at + k < n; ++k)
            x[at + k] = static_cast<float>(level * (1.0 - static_cast<double>(k) / 64.0));
    }
    return x;
}

// A detector's tempo is right when it lies within 1 % of the click tempo. Both detectors measure
// the beat period in frames (aubio in detection-function frames of 512 samples, music-tempo in
// onset frames of 0.01 s), and one frame is 2.9 % of the beat at 170 BPM: each reads the period
// between its frames.
inline void expect_within_one_percent(double got, double bpm) {
    EXPECT_NEAR(got, bpm, 0.01 * bpm) << bpm;
}

inline std::string error_of(const quarn_processors::errors::Result<double>& r) {
    return r ? "no error" : r.error().display();
}

} // namespace ported_tempo_test
