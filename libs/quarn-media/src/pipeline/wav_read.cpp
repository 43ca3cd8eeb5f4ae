#include "quarn_pipeline_builtins/wav_read.hpp"

#include "quarn_pipeline_builtins/png_io.hpp"

#include "quarn_storage/read_file.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace quarn_pipeline_builtins::wav_read {

namespace {

using error::BuiltinError;
using error::Kind;
using error::Stage;

// Bytes 26..39 of a standard PCM or float sub-format GUID inside an extensible fmt chunk.
constexpr std::array<std::uint8_t, 14> kGuidTail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::unexpected<BuiltinError> unsupported(Stage stage, std::string message) {
    return std::unexpected(BuiltinError{std::move(message), stage, Kind::UnsupportedInput});
}

std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Fmt {
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint16_t bits;
};

} // namespace

std::expected<pcm::PcmAudio, BuiltinError> decode_wav(Stage stage, std::span<const std::byte> raw) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(raw.data());
    const std::uint64_t n = raw.size();
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return unsupported(stage, "not a RIFF/WAVE file");
    if (std::uint64_t{u32(b + 4)} + 8 != n)
        return unsupported(stage, "RIFF length does not match the file");
    if (n == 12) return unsupported(stage, "fmt or data chunk is missing");

    std::optional<Fmt> format;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> data; // offset, size
    std::uint64_t offset = 12;
    while (offset < n) {
        if (n - offset < 8) return unsupported(stage, "truncated chunk header");
        const std::uint8_t* head = b + offset;
        const std::uint32_t size = u32(head + 4);
        const std::uint64_t padded = std::uint64_t{size} + (size & 1u);
        if (padded > n - offset - 8)
            return unsupported(stage, "chunk runs past the end of the file");
        const std::uint8_t* body = head + 8;
        if (std::memcmp(head, "data", 4) == 0) {
            if (data) return unsupported(stage, "more than one fmt or data chunk");
            data.emplace(offset + 8, size);
        } else if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16) return unsupported(stage, "fmt chunk is shorter than 16 bytes");
            const std::uint16_t tag = u16(body);
            const std::uint16_t channels = u16(body + 2);
            const std::uint32_t rate = u32(body + 4);
            const std::uint32_t byte_rate = u32(body + 8);
            const std::uint16_t block_align = u16(body + 12);
            const std::uint16_t bits = u16(body + 14);
            std::uint16_t effective = tag;
            if (tag == 0xFFFE) {
                if (size < 40 || std::memcmp(body + 26, kGuidTail.data(), kGuidTail.size()) != 0)
                    return unsupported(stage, "extensible fmt chunk is not PCM or float");
                if (u16(body + 18) != bits)
                    return unsupported(stage, "valid bits differ from the sample container");
                effective = u16(body + 24);
            }
            if (effective == 1) {
                const std::uint64_t expected_align = std::uint64_t{bits / 8u} * channels;
                if (block_align != expected_align || byte_rate != std::uint64_t{block_align} * rate)
                    return unsupported(stage, "block align or byte rate does not match the format");
            } else if (effective == 3) {
                return unsupported(stage, "float WAV");
            } else {
                return unsupported(stage, fmt::format("WAV codec tag {}", effective));
            }
            if (format) return unsupported(stage, "more than one fmt or data chunk");
            format = Fmt{channels, rate, bits};
        }
        offset += 8 + padded;
    }
    if (!format || !data) return unsupported(stage, "fmt or data chunk is missing");
    if (auto ok = pcm::check_format(stage, format->rate, format->channels, format->bits, 1); !ok)
        return std::unexpected(ok.error());
    const std::uint64_t frame_bytes = std::uint64_t{format->channels} * (format->bits / 8u);
    if (data->second % frame_bytes != 0)
        return unsupported(stage, "data is not a whole number of frames");
    const std::uint64_t frames = data->second / frame_bytes;
    if (auto ok = pcm::check_format(stage, format->rate, format->channels, format->bits, frames);
        !ok)
        return std::unexpected(ok.error());

    pcm::PcmAudio audio;
    audio.sample_rate = format->rate;
    audio.channels = format->channels;
    audio.bits_per_sample = format->bits;
    const std::uint64_t width = format->bits / 8u;
    const std::uint64_t count = data->second / width;
    audio.samples.resize(count);
    const std::uint8_t* p = b + data->first;
    for (std::uint64_t i = 0; i < count; ++i, p += width) {
        if (width == 2) {
            audio.samples[i] = static_cast<std::int16_t>(u16(p));
        } else {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            if (v & 0x800000) v -= 0x1000000;
            audio.samples[i] = v;
        }
    }
    return audio;
}

std::expected<pcm::PcmAudio, BuiltinError> decode_wav(Stage stage, std::string_view bytes) {
    return decode_wav(stage, std::span<const std::byte>(
                                 reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

std::expected<pcm::PcmAudio, BuiltinError> load_wav(Stage stage,
                                                    const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(
            png_io::io_error(stage, path, std::error_code(errno, std::system_category())));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxFileBytes)
        return std::unexpected(BuiltinError{
            fmt::format("file is {} bytes, over {}", size, kMaxFileBytes), stage, Kind::TooLarge});
    // A file that grew since its size was read is still never read past the limit.
    auto bytes = quarn_storage::read_whole_file(path, kMaxFileBytes);
    if (!bytes) return std::unexpected(png_io::io_error(stage, path, bytes.error()));
    if (bytes->size() > kMaxFileBytes)
        return std::unexpected(
            BuiltinError{fmt::format("file is {} bytes, over {}", bytes->size(), kMaxFileBytes),
                         stage, Kind::TooLarge});
    return decode_wav(stage, *bytes);
}

} // namespace quarn_pipeline_builtins::wav_read
