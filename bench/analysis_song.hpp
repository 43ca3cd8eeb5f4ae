#pragma once
#include "quarn_test/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>
// A generated song: sections of different timbre over a steady beat with accented downbeats, at
// 44100 Hz unless another rate is asked (the engines write 48000 Hz).
inline void make_song(double seconds, std::vector<float>& left, std::vector<float>& right,
                      double sr = 44100.0) {
    const double bpm = 124.0, beat = 60.0 / bpm;
    const auto n = static_cast<std::size_t>(seconds * sr);
    left.assign(n, 0.0f);
    right.assign(n, 0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {65, 69, 72}, {67, 71, 74}};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sr;
        const int section = static_cast<int>(t / 30.0) % 4;
        const int bar = static_cast<int>(t / (4 * beat));
        const auto& c = chords[(bar + section) % 4];
        double pad = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double f = 440.0 * std::pow(2.0, (c[k] - 69 + (section == 2 ? 12 : 0)) / 12.0);
            pad += std::sin(2 * std::numbers::pi * f * t) * (section == 1 ? 0.05 : 0.12);
        }
        const double bt = std::fmod(t, beat);
        const int beat_index = static_cast<int>(t / beat);
        double drum = 0.0;
        if (section != 3) {
            const double amp = beat_index % 4 == 0 ? 0.8 : 0.35;
            drum = amp * std::exp(-bt * 30.0) * std::sin(2 * std::numbers::pi * 55.0 * bt);
            drum += 0.15 * std::exp(-bt * 80.0) * noise(rng);
        }
        const float v = static_cast<float>(pad + drum);
        left[i] = v * (section == 2 ? 0.8f : 1.0f);
        right[i] = v * (section == 2 ? 0.4f : 1.0f);
    }
}

// 16-bit stereo PCM, at 44100 Hz unless another rate is named.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& left,
                      const std::vector<float>& right, std::uint32_t rate = 44100) {
    namespace wav = quarn_test::wav;
    const std::string out = wav::file(
        {wav::kPcm, 2, rate, 16},
        wav::frames<std::int16_t>(left.size(), 2, [&](std::uint64_t i, std::uint16_t c) {
            return std::lround(std::clamp(c == 0 ? left[i] : right[i], -1.0f, 1.0f) * 32767);
        }));
    std::ofstream(path, std::ios::binary)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
}
