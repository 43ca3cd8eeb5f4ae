#include "quarn_media/wav.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace quarn_media::wav {

namespace {

constexpr std::uint32_t kStreaming = 0xFFFFFFFFu;
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// Bytes 4..15 of the two KSDATAFORMAT sub-types, after their leading 32-bit value.
constexpr std::array<std::uint8_t, 12> kGuidTail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

WavError err(std::string_view code, std::string message) {
    return WavError{code, std::move(message)};
}

std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Result<std::uint64_t> declared_of_header(const std::uint8_t* h) {
    if (std::memcmp(h, "RIFF", 4) != 0)
        return std::unexpected(err("not_riff", "WAV container does not start with RIFF"));
    if (std::memcmp(h + 8, "WAVE", 4) != 0)
        return std::unexpected(err("not_wave", "RIFF container is not WAVE"));
    const std::uint32_t size = u32(h + 4);
    if (size == kStreaming)
        return std::unexpected(err("streaming_size", "RIFF length was never finalized"));
    if (size < 4)
        return std::unexpected(
            err("bad_riff_size", fmt::format("RIFF payload is too short: {}", size)));
    return std::uint64_t{size} + 8;
}

WavError too_short() {
    return err("header_too_short", "WAV header is shorter than 12 bytes");
}

std::string length_message(std::uint64_t declared, std::uint64_t received) {
    return fmt::format("RIFF declares {} bytes; received {}", declared, received);
}

// The bytes of a file in memory; offsets asked for always lie inside.
class MemorySource {
public:
    explicit MemorySource(Bytes bytes) : bytes_(bytes) {}
    std::uint64_t size() const { return bytes_.size(); }
    Result<void> read(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        std::memcpy(out, bytes_.data() + offset, length);
        return {};
    }

private:
    Bytes bytes_;
};

// An open file read through a small window, so a walk over many chunks costs few reads.
class FdSource {
public:
    FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }
    Result<void> read(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        if (offset < window_start_ || offset + length > window_start_ + window_.size()) {
            window_.resize(kWindow);
            std::size_t got = 0;
            while (got < kWindow) {
                const ssize_t n = ::pread(fd_, window_.data() + got, kWindow - got,
                                          static_cast<off_t>(offset + got));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    const std::error_code code(errno, std::system_category());
                    return std::unexpected(err("read_failed", code.message()));
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            window_.resize(got);
            window_start_ = offset;
            // The file is shorter than its size said: it changed while it was read.
            if (got < length) return std::unexpected(err("read_failed", "unexpected end of file"));
        }
        std::memcpy(out, window_.data() + (offset - window_start_), length);
        return {};
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;
    int fd_;
    std::uint64_t size_;
    std::vector<std::uint8_t> window_;
    std::uint64_t window_start_ = 0;
};

// The fmt chunk's payload (the first 40 bytes at most are all it is read for).
Result<FormatDescription> decode_fmt(const std::uint8_t* p, std::uint32_t size) {
    if (size < 16) return std::unexpected(err("bad_fmt", "WAV fmt chunk is shorter than 16 bytes"));
    FormatDescription f;
    f.format_tag = u16(p);
    f.channels = u16(p + 2);
    f.sample_rate = u32(p + 4);
    f.byte_rate = u32(p + 8);
    f.block_align = u16(p + 12);
    f.bits_per_sample = u16(p + 14);
    if (f.format_tag == kTagPcm || f.format_tag == kTagFloat) {
        f.codec = f.format_tag == kTagPcm ? WavCodec::Pcm : WavCodec::IeeeFloat;
        f.codec_tag = static_cast<std::uint8_t>(f.format_tag);
        return f;
    }
    if (f.format_tag != kTagExtensible)
        return std::unexpected(err("unsupported_codec",
                                   fmt::format("WAV codec tag {} is not supported", f.format_tag)));
    if (size < 40)
        return std::unexpected(
            err("bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE fmt chunk is too short"));
    const std::uint32_t extension = u16(p + 16);
    if (extension < 22 || extension + 18 > size)
        return std::unexpected(
            err("bad_extensible_fmt", "WAVE_FORMAT_EXTENSIBLE extension length is invalid"));
    const std::uint32_t sub = u32(p + 24);
    if ((sub != kTagPcm && sub != kTagFloat) ||
        std::memcmp(p + 28, kGuidTail.data(), kGuidTail.size()) != 0)
        return std::unexpected(
            err("unsupported_codec", "WAVE_FORMAT_EXTENSIBLE subformat is not PCM or IEEE float"));
    f.valid_bits = u16(p + 18);
    f.channel_mask = u32(p + 20);
    f.codec = sub == kTagPcm ? WavCodec::Pcm : WavCodec::IeeeFloat;
    f.codec_tag = static_cast<std::uint8_t>(sub);
    return f;
}

template <class Source> Result<WavFacts> parse_source(Source& src) {
    const std::uint64_t n = src.size();
    if (n < 12) return std::unexpected(too_short());
    std::array<std::uint8_t, 40> buf{};
    if (auto r = src.read(0, 12, buf.data()); !r) return std::unexpected(r.error());
    auto declared = declared_of_header(buf.data());
    if (!declared) return std::unexpected(declared.error());
    if (*declared > n)
        return std::unexpected(err("truncated_container", length_message(*declared, n)));
    if (*declared < n) return std::unexpected(err("trailing_bytes", length_message(*declared, n)));
    const std::uint64_t end = *declared;
    if (end == 12) return std::unexpected(err("missing_fmt", "WAV has no supported fmt chunk"));

    std::optional<FormatDescription> format;
    std::optional<std::uint64_t> data_offset;
    std::uint64_t data_bytes = 0;
    std::uint64_t pos = 12;
    while (pos < end) {
        if (pos + 8 > end)
            return std::unexpected(err("truncated_chunk_header", "RIFF chunk header is truncated"));
        if (auto r = src.read(pos, 8, buf.data()); !r) return std::unexpected(r.error());
        const std::uint32_t size = u32(buf.data() + 4);
        if (size == kStreaming)
            return std::unexpected(err("streaming_size", "RIFF chunk length was never finalized"));
        if (pos + 8 + size > end)
            return std::unexpected(err("truncated_chunk", "RIFF chunk payload exceeds container"));
        const std::uint64_t next = pos + 8 + size + (size & 1u);
        if (next > end)
            return std::unexpected(
                err("missing_chunk_pad", "Odd RIFF chunk is missing its pad byte"));
        if (std::memcmp(buf.data(), "fmt ", 4) == 0) {
            if (format)
                return std::unexpected(
                    err("duplicate_fmt", "WAV contains more than one fmt chunk"));
            const std::size_t take = size < 40 ? size : 40;
            if (auto r = src.read(pos + 8, take, buf.data()); !r) return std::unexpected(r.error());
            auto decoded = decode_fmt(buf.data(), size);
            if (!decoded) return std::unexpected(decoded.error());
            format = *decoded;
        } else if (std::memcmp(buf.data(), "data", 4) == 0) {
            if (data_offset)
                return std::unexpected(
                    err("duplicate_data", "WAV contains more than one data chunk"));
            data_offset = pos + 8;
            data_bytes = size;
        }
        pos = next;
    }
    if (!format) return std::unexpected(err("missing_fmt", "WAV has no supported fmt chunk"));
    if (!data_offset) return std::unexpected(err("missing_data", "WAV has no data chunk"));
    if (auto checked = check_format(*format, data_bytes); !checked)
        return std::unexpected(checked.error());

    WavFacts facts;
    facts.container_bytes = end;
    facts.format_tag = format->format_tag;
    facts.codec_tag = format->codec_tag;
    facts.codec = format->codec;
    facts.sample_rate_hz = format->sample_rate;
    facts.channels = format->channels;
    facts.bits_per_sample = format->bits_per_sample;
    facts.valid_bits_per_sample = format->valid_bits;
    facts.channel_mask = format->channel_mask;
    facts.block_align_bytes = format->block_align;
    facts.byte_rate_bytes_per_sec = format->byte_rate;
    facts.data_offset = *data_offset;
    facts.data_bytes = data_bytes;
    facts.frames = data_bytes / format->block_align;
    // Both are at least 1 after the format checks, so the duration is finite and positive.
    facts.duration_sec = quarn_json::Finite::or_zero(static_cast<double>(facts.frames) /
                                                     static_cast<double>(format->sample_rate));
    return facts;
}

Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

} // namespace

Result<void> check_format(const FormatDescription& f, std::uint64_t data_bytes) {
    if (f.channels == 0)
        return std::unexpected(err("bad_channels", "WAV channel count must be positive"));
    if (f.sample_rate == 0)
        return std::unexpected(err("bad_sample_rate", "WAV sample rate must be positive"));
    const std::uint32_t bits = f.bits_per_sample;
    const bool depth_ok = f.codec == WavCodec::Pcm
                              ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                              : (bits == 32 || bits == 64);
    if (!depth_ok)
        return std::unexpected(err(
            "bad_bit_depth", fmt::format("{} WAV bit depth {} is not supported",
                                         f.codec == WavCodec::Pcm ? "pcm" : "ieee-float", bits)));
    if (f.valid_bits && (*f.valid_bits == 0 || *f.valid_bits > bits))
        return std::unexpected(
            err("bad_valid_bits", "WAV valid-bits value is outside its sample container"));
    const std::uint64_t expected_block = std::uint64_t{bits / 8} * f.channels;
    if (f.block_align != expected_block)
        return std::unexpected(
            err("bad_block_align", fmt::format("WAV block alignment {} does not match {}",
                                               f.block_align, expected_block)));
    const std::uint64_t expected_rate = std::uint64_t{f.sample_rate} * expected_block;
    if (f.byte_rate != expected_rate)
        return std::unexpected(
            err("bad_byte_rate",
                fmt::format("WAV byte rate {} does not match {}", f.byte_rate, expected_rate)));
    if (data_bytes == 0) return std::unexpected(err("empty_data", "WAV data chunk is empty"));
    if (data_bytes % f.block_align != 0)
        return std::unexpected(
            err("unaligned_data", "WAV data length is not an exact number of sample frames"));
    return {};
}

Result<std::uint64_t> declared_container_bytes(Bytes bytes) {
    if (bytes.size() < 12) return std::unexpected(too_short());
    return declared_of_header(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

Result<WavFacts> parse_wav(Bytes bytes) {
    MemorySource src(bytes);
    return parse_source(src);
}

Result<WavFacts> parse_wav(std::string_view bytes) {
    return parse_wav(as_bytes(bytes));
}

std::optional<WavFacts> try_parse_wav(Bytes bytes) {
    auto facts = parse_wav(bytes);
    if (!facts) return std::nullopt;
    return std::move(*facts);
}

std::optional<WavFacts> try_parse_wav(std::string_view bytes) {
    return try_parse_wav(as_bytes(bytes));
}

Result<Prefix> normalize_wav_prefix(Bytes bytes) {
    auto declared = declared_container_bytes(bytes);
    if (!declared) return std::unexpected(declared.error());
    if (bytes.size() < *declared)
        return std::unexpected(err("truncated_container", length_message(*declared, bytes.size())));
    const Bytes container = bytes.first(static_cast<std::size_t>(*declared));
    auto facts = parse_wav(container);
    if (!facts) return std::unexpected(facts.error());
    return Prefix{std::move(*facts), container};
}

Result<WavFacts> parse_wav_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::error_code code(errno, std::system_category());
        return std::unexpected(err("read_failed", code.message()));
    }
    FdSource src(fd, static_cast<std::uint64_t>(st.st_size));
    return parse_source(src);
}

} // namespace quarn_media::wav
