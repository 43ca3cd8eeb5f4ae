#pragma once
// WAV files built byte by byte for the tests, and the test signals (sine, pink-ish noise,
// silence with a burst), generated here rather than checked in.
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

inline void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Chunk {
    Chunk(std::string id, std::string payload, bool pad = true,
          std::optional<std::uint32_t> size = std::nullopt)
        : id(std::move(id)), payload(std::move(payload)), pad(pad), size(size) {}
    std::string id;
    std::string payload;
    bool pad = true;                   // write the pad byte of an odd payload
    std::optional<std::uint32_t> size; // the size field, when it should lie
};

// "RIFF", the size (or the given one), "WAVE", then the chunks.
inline std::string riff(const std::vector<Chunk>& chunks,
                        std::optional<std::uint32_t> riff_size = std::nullopt) {
    std::string body;
    for (const auto& c : chunks) {
        body += c.id;
        put(body, c.size.value_or(static_cast<std::uint32_t>(c.payload.size())), 4);
        body += c.payload;
        if (c.pad && c.payload.size() % 2 == 1) body.push_back('\0');
    }
    std::string out = "RIFF";
    put(out, riff_size.value_or(static_cast<std::uint32_t>(body.size() + 4)), 4);
    out += "WAVE";
    out += body;
    return out;
}

struct Fmt {
    Fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
        std::optional<std::uint32_t> byte_rate = std::nullopt,
        std::optional<std::uint16_t> block_align = std::nullopt)
        : tag(tag), channels(channels), rate(rate), bits(bits), byte_rate(byte_rate),
          block_align(block_align) {}
    std::uint16_t tag = 1;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    std::optional<std::uint32_t> byte_rate;   // computed when absent
    std::optional<std::uint16_t> block_align; // computed when absent
};

inline std::string fmt_payload(const Fmt& f) {
    const std::uint16_t block =
        f.block_align.value_or(static_cast<std::uint16_t>(f.bits / 8 * f.channels));
    std::string p;
    put(p, f.tag, 2);
    put(p, f.channels, 2);
    put(p, f.rate, 4);
    put(p, f.byte_rate.value_or(f.rate * (f.bits / 8u) * f.channels), 4);
    put(p, block, 2);
    put(p, f.bits, 2);
    return p;
}

// An extensible fmt payload (40 bytes) with the given sub-format's first value.
inline std::string extensible_payload(Fmt f, std::uint16_t valid_bits, std::uint32_t mask,
                                      std::uint32_t sub_format, std::uint16_t extension = 22) {
    f.tag = 0xFFFE;
    std::string p = fmt_payload(f);
    put(p, extension, 2);
    put(p, valid_bits, 2);
    put(p, mask, 4);
    put(p, sub_format, 4);
    const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                    0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    p.append(reinterpret_cast<const char*>(tail), 12);
    return p;
}

inline std::string pcm16(std::span<const double> interleaved) {
    std::string out;
    for (double v : interleaved) {
        const double scaled = std::round(std::clamp(v, -1.0, 32767.0 / 32768.0) * 32768.0);
        put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)), 2);
    }
    return out;
}

inline std::string float32(std::span<const double> interleaved) {
    std::string out;
    for (double v : interleaved)
        put(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
    return out;
}

inline std::string float64(std::span<const double> interleaved) {
    std::string out;
    for (double v : interleaved)
        put(out, std::bit_cast<std::uint64_t>(v), 8);
    return out;
}

// A canonical 44-byte-header file.
inline std::string wav16(std::uint16_t channels, std::uint32_t rate,
                         std::span<const double> interleaved) {
    return riff({{"fmt ", fmt_payload({1, channels, rate, 16})}, {"data", pcm16(interleaved)}});
}
inline std::string wav_f32(std::uint16_t channels, std::uint32_t rate,
                           std::span<const double> interleaved) {
    return riff({{"fmt ", fmt_payload({3, channels, rate, 32})}, {"data", float32(interleaved)}});
}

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

inline std::span<const std::byte> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

} // namespace wav_fixtures
