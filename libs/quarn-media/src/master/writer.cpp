#include "quarn_media/master.hpp"
#include "quarn_storage/huge_pages.hpp"

#include <bit>
#include <cstring>

namespace quarn_media::master::writer {

namespace {

void put_u32(std::byte* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::byte* p, std::uint16_t v) {
    p[0] = static_cast<std::byte>(v & 0xFF);
    p[1] = static_cast<std::byte>(v >> 8);
}

// The header of `samples` samples, followed by room for them. A format other than integer PCM
// takes the 18-byte format chunk (with its empty extension) and a "fact" chunk giving the frame
// count; readers such as sox warn about a float file without them.
std::vector<std::byte> with_header(std::uint64_t samples, std::uint32_t channels,
                                   std::uint32_t sample_rate) {
    const std::uint64_t data = samples * 4;
    const std::uint64_t frames = channels == 0 ? 0 : samples / channels;
    // Some 90 MB for a four-minute stereo master: on huge pages its first touch takes a few
    // hundred page faults instead of some twenty thousand.
    std::vector<std::byte> out;
    out.reserve(kFloatWavHeaderBytes + data);
    quarn_storage::memory::prefer_huge_pages(out.data(), kFloatWavHeaderBytes + data);
    out.resize(kFloatWavHeaderBytes + data);
    std::byte* p = out.data();
    std::memcpy(p, "RIFF", 4);
    put_u32(p + 4, static_cast<std::uint32_t>(out.size() - 8));
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put_u32(p + 16, 18);
    put_u16(p + 20, 3);
    put_u16(p + 22, static_cast<std::uint16_t>(channels));
    put_u32(p + 24, sample_rate);
    put_u32(p + 28, sample_rate * channels * 4);
    put_u16(p + 32, static_cast<std::uint16_t>(channels * 4));
    put_u16(p + 34, 32);
    put_u16(p + 36, 0);
    std::memcpy(p + 38, "fact", 4);
    put_u32(p + 42, 4);
    put_u32(p + 46, static_cast<std::uint32_t>(frames));
    std::memcpy(p + 50, "data", 4);
    put_u32(p + 54, static_cast<std::uint32_t>(data));
    return out;
}

} // namespace

std::vector<std::byte> float_wav(std::span<const double> interleaved, std::uint32_t channels,
                                 std::uint32_t sample_rate) {
    auto out = with_header(interleaved.size(), channels, sample_rate);
    std::byte* s = out.data() + kFloatWavHeaderBytes;
    for (double v : interleaved) {
        // Conversion rounds to nearest, ties to even; no clamping.
        put_u32(s, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
        s += 4;
    }
    return out;
}

std::vector<std::byte> float_wav(std::span<const float> interleaved, std::uint32_t channels,
                                 std::uint32_t sample_rate) {
    auto out = with_header(interleaved.size(), channels, sample_rate);
    std::byte* s = out.data() + kFloatWavHeaderBytes;
    for (float v : interleaved) {
        put_u32(s, std::bit_cast<std::uint32_t>(v));
        s += 4;
    }
    return out;
}

} // namespace quarn_media::master::writer
