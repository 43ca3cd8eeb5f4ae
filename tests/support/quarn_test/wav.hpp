#pragma once
// WAV files built byte by byte for the tests: the plain 44-byte form from a format and its
// samples, and, through the chunk builder, the odd forms a test wants on purpose (sizes that lie,
// extra, missing or repeated chunks, no pad byte, an extensible format chunk, a file cut short).
// Written here rather than by the media library's writers, so a reader under test never reads
// what its own library wrote.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn_test::wav {

// The format tags the tests use.
inline constexpr std::uint16_t kPcm = 1;
inline constexpr std::uint16_t kFloat = 3;
inline constexpr std::uint16_t kExtensible = 0xFFFE;

// `v`'s low `bytes` bytes, little-endian.
inline void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::string le16(std::uint16_t v) {
    std::string s;
    put(s, v, 2);
    return s;
}
inline std::string le32(std::uint32_t v) {
    std::string s;
    put(s, v, 4);
    return s;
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

// One chunk as it is stored: id, size, payload, pad byte.
inline std::string chunk(const Chunk& c) {
    std::string out = c.id;
    put(out, c.size.value_or(static_cast<std::uint32_t>(c.payload.size())), 4);
    out += c.payload;
    if (c.pad && c.payload.size() % 2 == 1) out.push_back('\0');
    return out;
}

// "RIFF", the size (the body's, or the given one), "WAVE", then the chunks.
inline std::string riff(const std::vector<Chunk>& chunks,
                        std::optional<std::uint32_t> riff_size = std::nullopt) {
    std::string body;
    for (const auto& c : chunks)
        body += chunk(c);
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
    std::uint16_t tag = kPcm;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    std::optional<std::uint32_t> byte_rate;   // rate times the block when absent
    std::optional<std::uint16_t> block_align; // whole bytes a sample times channels when absent

    std::uint16_t block() const {
        return block_align.value_or(static_cast<std::uint16_t>((bits + 7) / 8 * channels));
    }
};

// The 16-byte payload of a "fmt " chunk.
inline std::string fmt_payload(const Fmt& f) {
    std::string p;
    put(p, f.tag, 2);
    put(p, f.channels, 2);
    put(p, f.rate, 4);
    put(p, f.byte_rate.value_or(f.rate * std::uint32_t{f.block()}), 4);
    put(p, f.block(), 2);
    put(p, f.bits, 2);
    return p;
}

// An extensible fmt payload (40 bytes) with the given sub-format's first value.
inline std::string extensible_payload(Fmt f, std::uint16_t valid_bits, std::uint32_t mask,
                                      std::uint32_t sub_format, std::uint16_t extension = 22) {
    f.tag = kExtensible;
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

// Size fields that say something other than what follows them.
struct Declared {
    std::optional<std::uint32_t> riff_size;
    std::optional<std::uint32_t> data_size;
};

// The plain file: "fmt " of 16 bytes, then "data" holding `data` as the samples are stored (and
// its pad byte when odd).
inline std::string file(const Fmt& f, std::string_view data, const Declared& declared = {}) {
    return riff({{"fmt ", fmt_payload(f)}, {"data", std::string(data), true, declared.data_size}},
                declared.riff_size);
}

// ---- Samples as they are stored -------------------------------------------------------------

// One value's bytes, little-endian: an integer as it is, a float by its bits.
template <class T> void put_sample(std::string& out, T v) {
    if constexpr (std::is_same_v<T, float>)
        put(out, std::bit_cast<std::uint32_t>(v), 4);
    else if constexpr (std::is_same_v<T, double>)
        put(out, std::bit_cast<std::uint64_t>(v), 8);
    else
        put(out, static_cast<std::make_unsigned_t<T>>(v), sizeof(T));
}

// Each value's bytes in turn.
template <class T> std::string samples(std::span<const T> values) {
    std::string out;
    out.reserve(values.size() * sizeof(T));
    for (const T v : values)
        put_sample(out, v);
    return out;
}
template <class T> std::string samples(const std::vector<T>& values) {
    return samples(std::span<const T>(values));
}

// `count` frames of `channels` samples of type T, interleaved: each `sample(frame, channel)`, or
// `sample(frame)` in every channel of the frame.
// Written in place: a take has millions of samples, and the tests run unoptimised.
template <class T, class F>
std::string frames(std::uint64_t count, std::uint16_t channels, F&& sample) {
    std::string out(count * channels * sizeof(T), '\0');
    char* at = out.data();
    const auto store = [&at](T v) {
        std::uint64_t bits = 0;
        if constexpr (std::is_same_v<T, float>)
            bits = std::bit_cast<std::uint32_t>(v);
        else if constexpr (std::is_same_v<T, double>)
            bits = std::bit_cast<std::uint64_t>(v);
        else
            bits = static_cast<std::make_unsigned_t<T>>(v);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            *at++ = static_cast<char>((bits >> (8 * i)) & 0xFF);
    };
    for (std::uint64_t f = 0; f < count; ++f) {
        if constexpr (std::is_invocable_v<F&, std::uint64_t>) {
            const T v = static_cast<T>(sample(f));
            for (std::uint16_t c = 0; c < channels; ++c)
                store(v);
        } else {
            for (std::uint16_t c = 0; c < channels; ++c)
                store(static_cast<T>(sample(f, c)));
        }
    }
    return out;
}

// A sample from -1 to 1 as a 16-bit integer, full scale 32767, clamped.
inline std::int16_t s16(double v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
}

// 24-bit integer samples, three bytes each.
inline std::string pcm24(std::span<const std::int32_t> values) {
    std::string out;
    for (const std::int32_t v : values)
        put(out, static_cast<std::uint32_t>(v), 3);
    return out;
}

// Samples from -1 to 1 as 16-bit integers, full scale 32768, clamped just below +1.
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
    return samples(interleaved);
}

// Plain files of samples from -1 to 1.
inline std::string wav16(std::uint16_t channels, std::uint32_t rate,
                         std::span<const double> interleaved) {
    return file({kPcm, channels, rate, 16}, pcm16(interleaved));
}
inline std::string wav_f32(std::uint16_t channels, std::uint32_t rate,
                           std::span<const double> interleaved) {
    return file({kFloat, channels, rate, 32}, float32(interleaved));
}

// The bytes of a file as the readers take them.
inline std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline std::vector<std::byte> byte_vector(std::string_view s) {
    const auto b = bytes_of(s);
    return {b.begin(), b.end()};
}

} // namespace quarn_test::wav
