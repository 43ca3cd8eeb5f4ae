#pragma once
// The test signals the media tests' WAV files carry (sine, pink-ish noise, silence with a burst),
// generated here rather than checked in; the files themselves come from quarn_test/wav.hpp.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace wav_fixtures {

// ---- Signals (interleaved, the same in every channel unless said) ----------------------------

inline std::vector<double> sine(std::uint32_t rate, double seconds, double hz, double amplitude,
                                std::uint16_t channels) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<double> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v =
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        for (std::uint16_t c = 0; c < channels; ++c)
            out[i * channels + c] = v;
    }
    return out;
}

// White noise through Paul Kellet's economy pink filter: about -3 dB per octave.
inline std::vector<double> pink_noise(std::uint32_t rate, double seconds, double amplitude,
                                      std::uint16_t channels, std::uint32_t seed) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<double> out(frames * channels);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    for (std::uint16_t c = 0; c < channels; ++c) {
        double b0 = 0, b1 = 0, b2 = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double w = white(rng);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            out[i * channels + c] = amplitude * (b0 + b1 + b2 + w * 0.1848) / 4.0;
        }
    }
    return out;
}

// Silence with one burst of a tone between two times.
inline std::vector<double> silence_with_burst(std::uint32_t rate, double seconds, double from,
                                              double to, double hz, double amplitude,
                                              std::uint16_t channels) {
    auto out = sine(rate, seconds, hz, amplitude, channels);
    for (std::size_t i = 0; i < out.size() / channels; ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t < from || t >= to)
            for (std::uint16_t c = 0; c < channels; ++c)
                out[i * channels + c] = 0;
    }
    return out;
}

} // namespace wav_fixtures
