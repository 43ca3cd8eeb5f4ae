#pragma once
// Writes little WAV files for the built-in decoder and detectors to read from disk.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarn_processors::testing {

// A canonical RIFF/WAVE file: format 1 (PCM) or 3 (float), the given sample bytes as data.
inline std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, const std::string& data) {
    std::string out;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    out += "RIFF";
    put32(static_cast<std::uint32_t>(36 + data.size() + (data.size() & 1)));
    out += "WAVEfmt ";
    put32(16);
    put16(format);
    put16(channels);
    put32(rate);
    put32(rate * align);
    put16(align);
    put16(bits);
    out += "data";
    put32(static_cast<std::uint32_t>(data.size()));
    out += data;
    if (data.size() & 1) out.push_back('\0');
    return out;
}

// 16-bit mono PCM of the given samples (-1 to 1).
inline std::string pcm16(const std::vector<double>& samples, std::uint32_t rate = 44100) {
    std::string data;
    for (double s : samples) {
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767.0));
        data.push_back(static_cast<char>(v & 0xFF));
        data.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return wav_bytes(1, 1, rate, 16, data);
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

} // namespace quarn_processors::testing
