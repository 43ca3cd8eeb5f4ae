#include "quarn_media/export.hpp"

#include <cstring>
#include <limits>

namespace quarn_media::export_::retag {

namespace {

bool id_is(std::span<const std::byte> bytes, std::size_t at, std::string_view four) {
    return std::memcmp(bytes.data() + at, four.data(), 4) == 0;
}

std::uint32_t le32(std::span<const std::byte> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::to_integer<std::uint32_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

struct Chunk {
    std::size_t header; // offset of the id
    std::uint32_t size;
};

} // namespace

std::vector<std::byte> retag_wav(std::vector<std::byte> bytes, const ExportTags& tags) {
    const std::span<const std::byte> in(bytes);
    if (in.size() <= 12 || !id_is(in, 0, "RIFF") || !id_is(in, 8, "WAVE")) return bytes;

    // The chunk walk must use up the input exactly; only a last pad byte may be missing.
    std::vector<Chunk> chunks;
    bool has_data = false;
    std::uint64_t at = 12;
    while (at < in.size()) {
        if (in.size() - at < 8) return bytes;
        const std::uint32_t size = le32(in, static_cast<std::size_t>(at) + 4);
        if (size > in.size() - at - 8) return bytes;
        chunks.push_back({static_cast<std::size_t>(at), size});
        if (id_is(in, static_cast<std::size_t>(at), "data")) has_data = true;
        at += 8 + std::uint64_t{size} + (size % 2);
    }
    if (!has_data) return bytes;

    const std::vector<std::byte> info = tags::riff_info(tags);
    const std::optional<std::vector<std::byte>> id3 = tags::id3(tags);
    std::vector<std::byte> out;
    out.reserve(in.size() + info.size() + (id3 ? id3->size() : 0) + 64);
    for (const char c : std::string_view("RIFF\0\0\0\0WAVE", 12))
        out.push_back(static_cast<std::byte>(c));
    for (const Chunk& c : chunks) {
        const std::span<const std::byte> body = in.subspan(c.header + 8, c.size);
        const std::string_view id(reinterpret_cast<const char*>(in.data() + c.header), 4);
        const bool old_info = id == "LIST" && c.size >= 4 && id_is(in, c.header + 8, "INFO");
        if (old_info || id == "ID3 " || id == "id3 ") continue;
        if (id == "data") {
            riff::chunk(out, "LIST", info);
            if (id3) riff::chunk(out, "id3 ", *id3);
        }
        riff::chunk(out, id, body);
    }
    const std::uint64_t riff_size = out.size() - 8;
    if (riff_size > std::numeric_limits<std::uint32_t>::max()) return bytes;
    for (int i = 0; i < 4; ++i)
        out[4 + static_cast<std::size_t>(i)] =
            static_cast<std::byte>((riff_size >> (8 * i)) & 0xFF);
    return out;
}

} // namespace quarn_media::export_::retag
