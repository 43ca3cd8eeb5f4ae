#pragma once
// The fake engines' audible takes: 48 kHz stereo 16-bit PCM WAV of a tone whose pitch follows the
// seed (and the prompt, when one is given), with a 5 ms click on every beat at `bpm`.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace fake_tone {

inline void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

inline void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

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
    std::string out = "RIFF";
    put32(out, 36 + frames * 4);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 2);
    put32(out, rate);
    put32(out, rate * 4);
    put16(out, 4);
    put16(out, 16);
    out += "data";
    put32(out, frames * 4);
    out.reserve(out.size() + frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double s = 0.3 * std::sin(2 * M_PI * pitch * t);
        if (!prompt.empty()) s += 0.15 * std::sin(2 * M_PI * pitch * 1.5 * t);
        if (std::fmod(t, beat) < 0.005) s += 0.5;
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767));
        put16(out, static_cast<std::uint16_t>(v));
        put16(out, static_cast<std::uint16_t>(v));
    }
    return out;
}

} // namespace fake_tone
