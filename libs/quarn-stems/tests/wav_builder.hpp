#pragma once
// WAV files built byte by byte for the stem tests: a plain 44-byte header and the given sample
// bytes, so every codec and bit depth can be produced exactly.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace stem_wav {

inline void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// tag 1: integer PCM, tag 3: IEEE float. `data` holds the samples as they are stored.
inline std::string wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                       std::uint16_t bits, const std::string& data) {
    const std::size_t pad = data.size() % 2; // an odd chunk is followed by a pad byte
    std::string out = "RIFF";
    put(out, 36 + data.size() + pad, 4);
    out += "WAVEfmt ";
    put(out, 16, 4);
    put(out, tag, 2);
    put(out, channels, 2);
    put(out, rate, 4);
    put(out, std::uint64_t{rate} * channels * (bits / 8), 4);
    put(out, channels * (bits / 8), 2);
    put(out, bits, 2);
    out += "data";
    put(out, data.size(), 4);
    out += data;
    if (pad) out.push_back('\0');
    return out;
}

inline std::string f32_data(std::span<const float> samples) {
    std::string data;
    for (float s : samples)
        put(data, std::bit_cast<std::uint32_t>(s), 4);
    return data;
}

inline std::string f32_wav(std::uint16_t channels, std::uint32_t rate,
                           std::span<const float> samples) {
    return wav(3, channels, rate, 32, f32_data(samples));
}

// 16-bit PCM of `frames` frames of a quiet ramp, for files whose content does not matter.
inline std::string pcm16_wav(std::uint16_t channels, std::uint32_t rate, std::uint64_t frames) {
    std::string data;
    data.reserve(frames * channels * 2);
    for (std::uint64_t i = 0; i < frames * channels; ++i)
        put(data, static_cast<std::uint16_t>((i % 200) * 50), 2);
    return wav(1, channels, rate, 16, data);
}

inline std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

} // namespace stem_wav
