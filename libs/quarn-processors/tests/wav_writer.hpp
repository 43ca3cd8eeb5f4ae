#pragma once
// Writes little WAV files for the built-in decoder and detectors to read from disk.
#include "quarn_test/wav.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quarn_processors::testing {

// 16-bit mono PCM of the given samples (-1 to 1).
inline std::string pcm16(const std::vector<double>& samples, std::uint32_t rate = 44100) {
    return quarn_test::wav::file(
        {quarn_test::wav::kPcm, 1, rate, 16},
        quarn_test::wav::frames<std::int16_t>(
            samples.size(), 1, [&](std::uint64_t f) { return quarn_test::wav::s16(samples[f]); }));
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A click every `period` samples over an A major chord, `seconds` long at 44100 Hz.
inline std::vector<double> clicks_over_chord(std::size_t period, double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 44100);
    std::vector<double> x(n);
    const double tau = 2 * 3.14159265358979323846;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        x[i] = 0.1 * (std::sin(tau * 220.0 * t) + std::sin(tau * 277.18 * t) +
                      std::sin(tau * 329.63 * t));
        if (i % period < 64) x[i] += 0.6 * (1.0 - static_cast<double>(i % period) / 64.0);
    }
    return x;
}

// `n` samples at 44100 Hz of a click every half second over two tones, with a little noise
// from `seed`: a signal with both onsets and pitches for the detectors' frames.
inline std::vector<float> clicks_over_tones(std::size_t n, unsigned seed) {
    const double rate = 44100;
    std::vector<float> x(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const double tau = 2 * 3.14159265358979323846;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double click = std::fmod(t, 0.5) < 0.01 ? 0.7 : 0.0;
        x[i] = static_cast<float>(click + 0.2 * std::sin(tau * 220.0 * t) +
                                  0.1 * std::sin(tau * 329.63 * t)) +
               noise(rng);
    }
    return x;
}

} // namespace quarn_processors::testing
