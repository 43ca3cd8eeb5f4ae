#include "retag.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quarn_media::export_::retag {

namespace {

bool id_is(std::span<const std::byte> bytes, std::string_view four) {
    return std::memcmp(bytes.data(), four.data(), 4) == 0;
}

std::uint32_t le32(std::span<const std::byte> bytes) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::to_integer<std::uint32_t>(bytes[static_cast<std::size_t>(i)]);
    return v;
}

const std::shared_ptr<const std::vector<std::byte>>& pad_byte() {
    static const auto pad = std::make_shared<const std::vector<std::byte>>(1, std::byte{0});
    return pad;
}

Plan whole(std::uint64_t size) {
    Plan p;
    p.unchanged = true;
    p.size = size;
    if (size > 0) p.pieces.push_back({0, size, nullptr, 0});
    return p;
}

struct Chunk {
    std::uint64_t header; // offset of the id
    std::uint32_t size;
    bool data;
    bool dropped; // an INFO list or an ID3 chunk
};

} // namespace

TagChunks tag_chunks(const ExportTags& tags) {
    std::vector<std::byte> out;
    riff::chunk(out, "LIST", tags::riff_info(tags));
    if (const auto id3 = tags::id3(tags)) riff::chunk(out, "id3 ", *id3);
    return {std::make_shared<const std::vector<std::byte>>(std::move(out))};
}

std::expected<Plan, std::error_code> plan(std::uint64_t size, const Reader& source,
                                          const TagChunks& tags) {
    if (size <= 12) return whole(size);
    std::array<std::byte, 12> head{};
    if (auto read = source(0, head); !read) return std::unexpected(read.error());
    if (!id_is(std::span(head).first(4), "RIFF") || !id_is(std::span(head).subspan(8), "WAVE"))
        return whole(size);

    // The chunk walk must use up the input exactly; only a last pad byte may be missing.
    std::vector<Chunk> chunks;
    bool has_data = false;
    std::uint64_t at = 12;
    while (at < size) {
        if (size - at < 8) return whole(size);
        std::array<std::byte, 12> header{};
        const std::size_t peek = size - at >= 12 ? 12 : 8;
        if (auto read = source(at, std::span(header).first(peek)); !read)
            return std::unexpected(read.error());
        const std::uint32_t chunk_size = le32(std::span(header).subspan(4, 4));
        if (chunk_size > size - at - 8) return whole(size);
        const auto id = std::span<const std::byte>(header).first(4);
        const bool info = id_is(id, "LIST") && chunk_size >= 4 &&
                          id_is(std::span<const std::byte>(header).subspan(8), "INFO");
        const bool data = id_is(id, "data");
        chunks.push_back({at, chunk_size, data, info || id_is(id, "ID3 ") || id_is(id, "id3 ")});
        has_data = has_data || data;
        at += 8 + std::uint64_t{chunk_size} + (chunk_size % 2);
    }
    if (!has_data) return whole(size);

    Plan p;
    auto header = std::make_shared<std::vector<std::byte>>(12);
    std::memcpy(header->data(), "RIFF\0\0\0\0WAVE", 12);
    p.pieces.push_back({0, 12, header, 0});
    std::uint64_t end = 12;
    auto own = [&](const std::shared_ptr<const std::vector<std::byte>>& bytes) {
        p.pieces.push_back({end, bytes->size(), bytes, 0});
        end += bytes->size();
    };
    for (const Chunk& c : chunks) {
        if (c.dropped) continue;
        if (c.data) own(tags.bytes);
        // The id, the length and the body as they are; the pad byte written anew.
        const std::uint64_t length = 8 + std::uint64_t{c.size};
        p.pieces.push_back({end, length, nullptr, c.header});
        end += length;
        if (c.size % 2 == 1) own(pad_byte());
    }
    const std::uint64_t riff_size = end - 8;
    if (riff_size > std::numeric_limits<std::uint32_t>::max()) return whole(size);
    for (int i = 0; i < 4; ++i)
        (*header)[4 + static_cast<std::size_t>(i)] =
            static_cast<std::byte>((riff_size >> (8 * i)) & 0xFF);
    p.size = end;
    return p;
}

std::expected<void, std::error_code> read(const Plan& plan, const Reader& source,
                                          std::uint64_t offset, std::span<std::byte> into) {
    if (into.empty()) return {};
    auto piece = std::upper_bound(plan.pieces.begin(), plan.pieces.end(), offset,
                                  [](std::uint64_t at, const Piece& p) { return at < p.start; });
    if (piece == plan.pieces.begin() || offset + into.size() > plan.size)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    --piece;
    while (!into.empty()) {
        const std::uint64_t within = offset - piece->start;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece->length - within, into.size()));
        if (piece->own) {
            std::memcpy(into.data(), piece->own->data() + within, n);
        } else if (auto got = source(piece->source_offset + within, into.first(n)); !got) {
            return got;
        }
        into = into.subspan(n);
        offset += n;
        ++piece;
    }
    return {};
}

std::vector<std::byte> retag_wav(std::vector<std::byte> bytes, const ExportTags& tags) {
    const std::span<const std::byte> in(bytes);
    const Reader memory = [in](std::uint64_t offset,
                               std::span<std::byte> into) -> std::expected<void, std::error_code> {
        std::memcpy(into.data(), in.data() + offset, into.size());
        return {};
    };
    // Reads from memory never fail.
    const Plan p = *plan(in.size(), memory, tag_chunks(tags));
    if (p.unchanged) return bytes;
    std::vector<std::byte> out(p.size);
    (void)read(p, memory, 0, out);
    return out;
}

} // namespace quarn_media::export_::retag
