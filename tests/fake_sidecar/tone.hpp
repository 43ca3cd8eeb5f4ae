#pragma once
// The fake engines' audible takes: 48 kHz stereo 16-bit PCM WAV of a tone whose pitch follows the
// seed (and the prompt, when one is given), with a 5 ms click on every beat at `bpm`.
#include "quarn_test/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace fake_tone {

// 220 Hz plus the seed (and the prompt's bytes) modulo 200, at -10 dBFS, a fifth above at half
// that, and the clicks.
inline std::string render(double seconds, std::uint64_t seed, double bpm,
                          std::string_view prompt = {}) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(std::lround(std::max(0.0, seconds) * rate));
    std::uint64_t mix = seed;
    for (unsigned char c : prompt)
        mix = mix * 31 + c;
    const double pitch = 220.0 + static_cast<double>(mix % 200);
    const double beat = 60.0 / (bpm > 0 ? bpm : 120.0);
    return quarn_test::wav::file(
        {quarn_test::wav::kPcm, 2, rate, 16},
        quarn_test::wav::frames<std::int16_t>(frames, 2, [&](std::uint64_t i) {
            const double t = static_cast<double>(i) / rate;
            double s = 0.3 * std::sin(2 * M_PI * pitch * t);
            if (!prompt.empty()) s += 0.15 * std::sin(2 * M_PI * pitch * 1.5 * t);
            if (std::fmod(t, beat) < 0.005) s += 0.5;
            return quarn_test::wav::s16(s);
        }));
}

} // namespace fake_tone
