#include "quarn_media/export/flac.hpp"

#include "quarn_contract/digest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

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

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes, so eight bytes
// are folded in with eight lookups. The whole frame passes through it.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
        t[0][i] = static_cast<std::uint16_t>(c & 0xFFFF);
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned prev = t[k - 1][i];
            t[k][i] = static_cast<std::uint16_t>(((prev << 8) ^ t[0][prev >> 8]) & 0xFFFF);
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

// `bytes` big-endian bytes of `v` into `out`.
void be(std::byte* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::byte>((v >> (8 * (bytes - 1 - i))) & 0xFF);
}

} // namespace

std::uint8_t crc8(std::span<const std::byte> bytes) {
    std::uint8_t c = 0;
    for (const std::byte b : bytes)
        c = kCrc8[c ^ std::to_integer<std::uint8_t>(b)];
    return c;
}

std::uint16_t crc16(std::span<const std::byte> bytes) {
    unsigned c = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        c = kCrc16[7][p[0] ^ (c >> 8)] ^ kCrc16[6][p[1] ^ (c & 0xFF)] ^ kCrc16[5][p[2]] ^
            kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^ kCrc16[1][p[6]] ^ kCrc16[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        c = ((c << 8) ^ kCrc16[0][(c >> 8) ^ *p]) & 0xFFFF;
    return static_cast<std::uint16_t>(c);
}

namespace {

// Appends one frame; `out` is at a byte boundary before and after.
void append_frame(bits::BitWriter& out, const OutputFormat& format, std::uint64_t frame_number,
                  std::span<const std::int32_t> block) {
    const std::uint32_t channels = format.channels;
    const std::size_t n = block.size() / channels;
    const std::size_t start = out.bytes().size();
    out.put(0xFFF8, 16); // sync code, reserved bit, fixed block size
    out.put(7, 4);       // block size - 1 follows as 16 bits
    out.put(0, 4);       // sample rate from STREAMINFO
    out.put(channels - 1, 4);
    out.put(sample_size_code(format.bits), 3);
    out.put(0, 1);
    frame_number_bytes(out, frame_number);
    out.put(n - 1, 16);
    out.put(crc8(std::span(out.bytes()).subspan(start)), 8);

    thread_local std::vector<std::int32_t> channel;
    channel.resize(n);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < n; ++i)
            channel[i] = block[i * channels + c];
        flac_sub::subframe(out, std::span<const std::int32_t>(channel), format.bits);
    }
    out.align();
    out.put(crc16(std::span(out.bytes()).subspan(start)), 16);
}

// The MD5 of the samples as the format defines it: interleaved, little-endian, signed, in the
// stream's own byte width. Decoders check it (`flac -t`), so a damaged copy of an export shows.
// Fed block by block as the frames are written.
class Signature {
public:
    explicit Signature(std::uint32_t bits) : width_(bits / 8) {}
    void add(std::span<const std::int32_t> samples) {
        const std::size_t per_chunk = chunk_.size() / width_;
        for (std::size_t at = 0; at < samples.size(); at += per_chunk) {
            const std::size_t n = std::min(per_chunk, samples.size() - at);
            std::uint8_t* o = chunk_.data();
            const std::int32_t* v = samples.data() + at;
            if (width_ == 2) {
                for (std::size_t i = 0; i < n; ++i, o += 2) {
                    const auto u = static_cast<std::uint32_t>(v[i]);
                    o[0] = static_cast<std::uint8_t>(u);
                    o[1] = static_cast<std::uint8_t>(u >> 8);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t b = 0; b < width_; ++b)
                        *o++ =
                            static_cast<std::uint8_t>(static_cast<std::uint32_t>(v[i]) >> (8 * b));
            }
            md5_.update(chunk_.data(), n * width_);
        }
    }
    std::array<std::uint8_t, 16> finish() {
        std::array<std::uint8_t, 16> out{};
        const std::string digest = md5_.finish_bytes();
        std::memcpy(out.data(), digest.data(), std::min(digest.size(), out.size()));
        return out;
    }

private:
    std::size_t width_;
    quarn_contract::digest::Hasher md5_{quarn_contract::digest::Algorithm::Md5};
    std::array<std::uint8_t, 3 * 8192> chunk_{};
};

} // namespace

std::vector<std::byte> frame(const OutputFormat& format, std::uint64_t frame_number,
                             std::span<const std::int32_t> block) {
    bits::BitWriter out;
    out.reserve(block.size() * (format.bits / 8) + 32);
    append_frame(out, format, frame_number, block);
    return std::move(out).take();
}

std::vector<std::byte> write(const OutputFormat& format, std::span<const std::int32_t> samples,
                             const ExportTags& tags) {
    const SampleSource source = [&](std::uint64_t first, std::span<std::int32_t> block) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first * format.channels),
                    block.size(), block.begin());
    };
    VectorSink sink;
    // A vector never refuses.
    (void)write(format, samples.size() / format.channels, source, tags, sink);
    return std::move(sink.bytes);
}

SinkResult write(const OutputFormat& format, std::uint64_t total, const SampleSource& source,
                 const ExportTags& tags, ByteSink& sink) {
    const std::uint32_t channels = format.channels;
    const std::vector<std::byte> comment = tags::vorbis_comment(tags);

    // The frames follow the metadata directly; only STREAMINFO's frame sizes and signature wait
    // for them. The buffer holds what is not yet handed over: at most kFlushBytes and a frame.
    bits::BitWriter out;
    out.reserve(kFlushBytes + std::size_t{kBlockFrames} * channels * (format.bits / 8) + 24 +
                2 * channels + comment.size() + 64);
    for (const char c : std::string_view("fLaC"))
        out.put(static_cast<unsigned char>(c), 8);

    out.put(0x00, 8); // STREAMINFO, not the last block
    out.put(34, 24);
    const std::size_t streaminfo = out.bytes().size();
    const std::uint64_t block_size = std::clamp<std::uint64_t>(total, 1, kBlockFrames);
    out.put(block_size, 16);
    out.put(block_size, 16);
    out.put(0, 24); // minimum frame size, written last
    out.put(0, 24); // maximum frame size
    out.put(format.sample_rate, 20);
    out.put(channels - 1, 3);
    out.put(format.bits - 1, 5);
    out.put(total >> 32, 4);
    out.put(total & 0xFFFFFFFF, 32);
    for (int i = 0; i < 4; ++i)
        out.put(0, 32); // the MD5 signature, written last

    out.put(0x84, 8); // VORBIS_COMMENT, the last metadata block
    out.put(comment.size(), 24);
    for (const std::byte b : comment)
        out.put(std::to_integer<std::uint8_t>(b), 8);

    Signature md5(format.bits);
    std::vector<std::int32_t> block(std::size_t{kBlockFrames} * channels);
    std::size_t min_frame = 0;
    std::size_t max_frame = 0;
    std::uint64_t number = 0;
    for (std::uint64_t first = 0; first < total; first += kBlockFrames, ++number) {
        const std::span<std::int32_t> samples =
            std::span(block).first(std::min<std::uint64_t>(kBlockFrames, total - first) * channels);
        source(first, samples);
        const std::size_t start = out.bytes().size();
        append_frame(out, format, number, samples);
        md5.add(samples);
        const std::size_t size = out.bytes().size() - start;
        min_frame = number == 0 ? size : std::min(min_frame, size);
        max_frame = std::max(max_frame, size);
        if (out.bytes().size() >= kFlushBytes) {
            if (auto written = sink.write(out.bytes()); !written) return written;
            out.clear();
        }
    }
    if (auto written = sink.write(out.bytes()); !written) return written;

    std::array<std::byte, 6> sizes{};
    be(sizes.data(), min_frame, 3);
    be(sizes.data() + 3, max_frame, 3);
    if (auto written = sink.write_at(streaminfo + 4, sizes); !written) return written;
    const auto signature = md5.finish();
    return sink.write_at(streaminfo + 18, std::as_bytes(std::span(signature)));
}

} // namespace quarn_media::export_::flac
