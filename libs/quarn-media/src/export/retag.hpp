#pragma once
// The re-tag of a WAV file as a plan of pieces rather than a copy: the file's own chunks are
// runs of the source, read when the plan is read, and only the new header and tag chunks are
// bytes of their own. The stems archive streams each stem through it.
#include "quarn_media/export.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace quarn_media::export_::retag {

// Fills `into` with the source's bytes from `offset` on.
using Reader = std::function<std::expected<void, std::error_code>(std::uint64_t offset,
                                                                  std::span<std::byte> into)>;

// The chunks every re-tagged file gets before "data": the INFO list and, when there are fields,
// the "id3 " chunk; made once for all the stems of an archive.
struct TagChunks {
    std::shared_ptr<const std::vector<std::byte>> bytes;
};
TagChunks tag_chunks(const ExportTags& tags);

// One piece: bytes of its own when `own` is set, else `length` bytes of the source from
// `source_offset`; it starts at `start` in the result.
struct Piece {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::shared_ptr<const std::vector<std::byte>> own;
    std::uint64_t source_offset = 0;
};

struct Plan {
    std::vector<Piece> pieces;
    std::uint64_t size = 0;
    // The source as it is (not a well-formed WAV, or too large once re-tagged).
    bool unchanged = false;
};

// The plan of `retag_wav` for a source of `size` bytes; only chunk headers are read. The
// reader's first failure.
std::expected<Plan, std::error_code> plan(std::uint64_t size, const Reader& source,
                                          const TagChunks& tags);

// The plan's bytes from `offset` on into `into`, the source's runs read through `source`.
std::expected<void, std::error_code> read(const Plan& plan, const Reader& source,
                                          std::uint64_t offset, std::span<std::byte> into);

} // namespace quarn_media::export_::retag
