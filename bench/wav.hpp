#pragma once
// The benches' input files: interleaved 16-bit stereo samples as the bytes of a plain WAV file.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_wav {

inline std::vector<std::byte> stereo16(const std::vector<std::int16_t>& interleaved,
                                       std::uint32_t rate) {
    std::vector<std::byte> out;
    out.reserve(44 + interleaved.size() * 2);
    auto put = [&out](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
    };
    auto id = [&out](const char* four) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::byte>(four[i]));
    };
    const auto data = static_cast<std::uint32_t>(interleaved.size() * 2);
    id("RIFF");
    put(36 + data, 4);
    id("WAVE");
    id("fmt ");
    put(16, 4);
    put(1, 2); // PCM
    put(2, 2); // channels
    put(rate, 4);
    put(rate * 4, 4); // bytes a second
    put(4, 2);        // bytes a frame
    put(16, 2);
    id("data");
    put(data, 4);
    for (const std::int16_t s : interleaved)
        put(static_cast<std::uint16_t>(s), 2);
    return out;
}

} // namespace bench_wav
