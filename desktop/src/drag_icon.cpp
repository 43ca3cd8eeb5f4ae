#include "quarn_desktop_lib/drag_icon.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace quarn_desktop_lib::drag_icon {
namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// Filled width of each row: rows 1 to 14, widest (14) across rows 5 to 10, one pixel less on
// each side per row towards the top and the bottom.
constexpr std::array<int, 16> kWidths{0, 6, 8, 10, 12, 14, 14, 14, 14, 14, 14, 12, 10, 8, 6, 0};

} // namespace

std::string png() {
    std::string raw;
    for (int y = 0; y < 16; ++y) {
        raw.push_back(0); // no filter
        const int w = kWidths[static_cast<std::size_t>(y)];
        const int from = (16 - w) / 2;
        for (int x = 0; x < 16; ++x) {
            const bool on = x >= from && x < from + w;
            raw += on ? std::string("\x7C\x5C\xFF\xFF", 4) : std::string(4, '\0');
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
    packed.resize(size);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, 16);
    put32(ihdr, 16);
    ihdr +=
        std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, no filter, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

} // namespace quarn_desktop_lib::drag_icon
