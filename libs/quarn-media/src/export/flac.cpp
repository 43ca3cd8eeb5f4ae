#include "quarn_media/export/flac.hpp"

#include <algorithm>
#include <array>

namespace quarn_media::export_::flac {

namespace {

constexpr std::array<std::uint8_t, 256> make_crc8() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        t[i] = static_cast<std::uint8_t>(c & 0xFF);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> make_crc16() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        t[i] = static_cast<std::uint16_t>(c & 0xFFFF);
    }
    return t;
}

constexpr auto kCrc8 = make_crc8();
constexpr auto kCrc16 = make_crc16();

std::uint32_t sample_size_code(std::uint32_t bits) {
    switch (bits) {
    case 8:
        return 1;
    case 12:
        return 2;
    case 16:
        return 4;
    case 20:
        return 5;
    case 24:
        return 6;
    case 32:
        return 7;
    default:
        return 0; // from STREAMINFO
    }
}

// The frame number in FLAC's UTF-8-like coding.
void frame_number_bytes(bits::BitWriter& out, std::uint64_t n) {
    if (n < 128) {
        out.put(n, 8);
        return;
    }
    std::uint32_t c = 6;
    if (n < 2048)
        c = 1;
    else if (n < 65536)
        c = 2;
    else if (n < 2097152)
        c = 3;
    else if (n < 67108864)
        c = 4;
    else if (n < 2147483648)
        c = 5;
    // c + 1 top bits set above a 0 bit.
    const std::uint64_t prefix = (0xFF00u >> (c + 1)) & 0xFF;
    out.put(prefix | (n >> (6 * c)), 8);
    for (std::uint32_t i = c; i-- > 0;)
        out.put(0x80 | ((n >> (6 * i)) & 0x3F), 8);
}

void be(std::vector<std::byte>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

} // namespace

std::uint8_t crc8(std::span<const std::byte> bytes) {
    std::uint8_t c = 0;
    for (const std::byte b : bytes)
        c = kCrc8[c ^ std::to_integer<std::uint8_t>(b)];
    return c;
}

std::uint16_t crc16(std::span<const std::byte> bytes) {
    std::uint16_t c = 0;
    for (const std::byte b : bytes)
        c = static_cast<std::uint16_t>((c << 8) ^
                                       kCrc16[(c >> 8) ^ std::to_integer<std::uint8_t>(b)]);
    return c;
}

std::vector<std::byte> frame(const OutputFormat& format, std::uint64_t frame_number,
                             std::span<const std::int32_t> block) {
    const std::uint32_t channels = format.channels;
    const std::size_t n = block.size() / channels;
    bits::BitWriter out;
    out.reserve(block.size() * (format.bits / 8) + 32);
    out.put(0xFFF8, 16); // sync code, reserved bit, fixed block size
    out.put(7, 4);       // block size - 1 follows as 16 bits
    out.put(0, 4);       // sample rate from STREAMINFO
    out.put(channels - 1, 4);
    out.put(sample_size_code(format.bits), 3);
    out.put(0, 1);
    frame_number_bytes(out, frame_number);
    out.put(n - 1, 16);
    out.put(crc8(out.bytes()), 8);

    std::vector<std::int64_t> channel(n);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < n; ++i)
            channel[i] = block[i * channels + c];
        flac_sub::subframe(out, channel, format.bits);
    }
    out.align();
    const std::uint16_t crc = crc16(out.bytes());
    out.put(crc, 16);
    return std::move(out).take();
}

std::vector<std::byte> write(const OutputFormat& format, std::span<const std::int32_t> samples,
                             const ExportTags& tags) {
    const std::uint32_t channels = format.channels;
    const std::uint64_t total = samples.size() / channels;
    const std::size_t block = std::size_t{kBlockFrames} * channels;

    std::vector<std::vector<std::byte>> frames;
    frames.reserve(static_cast<std::size_t>((total + kBlockFrames - 1) / kBlockFrames));
    std::size_t min_frame = 0;
    std::size_t max_frame = 0;
    std::size_t frame_bytes = 0;
    for (std::size_t at = 0; at < samples.size(); at += block) {
        frames.push_back(frame(format, frames.size(),
                               samples.subspan(at, std::min(block, samples.size() - at))));
        const std::size_t size = frames.back().size();
        min_frame = frames.size() == 1 ? size : std::min(min_frame, size);
        max_frame = std::max(max_frame, size);
        frame_bytes += size;
    }

    const std::vector<std::byte> comment = tags::vorbis_comment(tags);
    std::vector<std::byte> out;
    out.reserve(4 + 4 + 34 + 4 + comment.size() + frame_bytes);
    for (const char c : std::string_view("fLaC"))
        out.push_back(static_cast<std::byte>(c));

    out.push_back(std::byte{0x00}); // STREAMINFO, not the last block
    be(out, 34, 3);
    const std::uint64_t block_size = std::clamp<std::uint64_t>(total, 1, kBlockFrames);
    bits::BitWriter info;
    info.put(block_size, 16);
    info.put(block_size, 16);
    info.put(min_frame, 24);
    info.put(max_frame, 24);
    info.put(format.sample_rate, 20);
    info.put(channels - 1, 3);
    info.put(format.bits - 1, 5);
    info.put(total >> 32, 4);
    info.put(total & 0xFFFFFFFF, 32);
    for (int i = 0; i < 4; ++i)
        info.put(0, 32); // no MD5 signature
    out.insert(out.end(), info.bytes().begin(), info.bytes().end());

    out.push_back(std::byte{0x84}); // VORBIS_COMMENT, the last metadata block
    be(out, comment.size(), 3);
    out.insert(out.end(), comment.begin(), comment.end());

    for (const auto& f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

} // namespace quarn_media::export_::flac
