#include "quarn_library/import_audio/probe.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace quarn_library::import_audio::probe {

namespace {

using error::ImportError;

std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(b[at]) |
                                      static_cast<unsigned>(b[at + 1]) << 8);
}

std::string_view id_at(std::span<const std::byte> b, std::size_t at) {
    return {reinterpret_cast<const char*>(b.data()) + at, 4};
}

std::expected<void, ImportError> check_format(std::span<const std::byte> body) {
    const std::uint16_t tag = u16(body, 0);
    const std::uint16_t channels = u16(body, 2);
    const std::uint32_t rate = u32(body, 4);
    const std::uint16_t bits = u16(body, 14);
    if (channels < 1 || channels > 8)
        return std::unexpected(
            ImportError::corrupt(fmt::format("WAV declares {} channels", channels)));
    if (rate < 8000 || rate > 384000)
        return std::unexpected(ImportError::corrupt(fmt::format("WAV declares {} Hz", rate)));
    if (tag != 1 && tag != 3 && tag != 0xFFFE)
        return std::unexpected(
            ImportError::unsupported(fmt::format("WAV format tag 0x{:04x}", tag)));
    if (bits < 1 || bits > 64)
        return std::unexpected(
            ImportError::corrupt(fmt::format("WAV declares {} bits per sample", bits)));
    return {};
}

} // namespace

std::expected<void, ImportError> check_wav_header(std::span<const std::byte> bytes) {
    const auto no_data = [] {
        return std::unexpected(ImportError::corrupt("WAV file has no audio data"));
    };
    if (bytes.size() < 20) return no_data();
    const std::uint64_t size = bytes.size();
    std::uint64_t offset = 12;
    bool format_seen = false;
    while (offset + 8 <= size) {
        const std::string_view id = id_at(bytes, offset);
        const std::uint64_t chunk = u32(bytes, offset + 4);
        const std::uint64_t end = offset + 8 + chunk; // cannot overflow: both below 2^33
        if (end > size)
            return std::unexpected(
                ImportError::corrupt("a WAV chunk runs past the end of the file"));
        if (id == "fmt ") {
            if (chunk < 16)
                return std::unexpected(ImportError::corrupt("WAV format chunk is too short"));
            auto checked = check_format(bytes.subspan(offset + 8, chunk));
            if (!checked) return checked;
            format_seen = true;
        } else if (id == "data") {
            if (format_seen) return {};
            return std::unexpected(ImportError::corrupt("WAV data comes before its format"));
        }
        offset = end + (chunk & 1);
    }
    return no_data();
}

} // namespace quarn_library::import_audio::probe
