#pragma once
// The stem WAV files of one separated track packed into one ZIP archive for the user: every stem
// re-tagged with the export tags, entries stored uncompressed and stamped 1980-01-01 00:00:00 in
// the order given, and "manifest.txt" last, ending with the take's recipe (the tags' comment).
// Stem names must each be one plain file name that unpacks safely on every desktop system.
//
// The archive goes to a sink as it is written (see sink.hpp): each stem is read a piece at a
// time from its file, so neither a whole stem nor the whole archive is held.
#include "quarn_media/export.hpp"
#include "quarn_storage/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_media::export_::stems_zip {

// The bytes of one stem as the archive reads them: bytes in memory, or a file opened for reading
// (never through a link), whose length is taken at the open.
class StemBytes {
public:
    static StemBytes of(std::span<const std::byte> bytes);
    // The system's error of the open or its status.
    static std::expected<StemBytes, std::error_code> open(const std::filesystem::path& path);

    std::uint64_t size() const noexcept { return size_; }
    // Fills `into` from `offset` on; a file that ends sooner is an I/O error.
    std::expected<void, std::error_code> read(std::uint64_t offset,
                                              std::span<std::byte> into) const;

private:
    std::span<const std::byte> memory_;
    std::shared_ptr<const quarn_storage::UniqueFd> fd_; // closed with the last copy
    std::uint64_t size_ = 0;
};

struct StemZipSource {
    std::string name; // a plain file name inside the archive, such as vocals.wav
    StemBytes bytes;
};

// The archive with re-tagged stems and the manifest followed by the recipe, into `sink`. Codes
// "no_stems", "bad_tags", "bad_stem" (all before any byte goes to the sink), "zip_failed",
// "read_failed" (a stem's read; the system's text) and "write_failed" (the sink's error's text).
Result<void> write_tagged(std::span<const StemZipSource> stems, std::string_view manifest,
                          const ExportTags& tags, ByteSink& sink);

// The archive of the stems as given and the manifest; names are checked, tags untouched.
Result<void> write(std::span<const StemZipSource> stems, std::span<const std::byte> manifest,
                   ByteSink& sink);

// The same archives in memory, of stems given as bytes.
struct StemZipEntry {
    std::string name;
    std::vector<std::byte> bytes;
};
Result<std::vector<std::byte>> stems_zip_tagged(std::span<const StemZipEntry> stems,
                                                std::string_view manifest, const ExportTags& tags);
Result<std::vector<std::byte>> stems_zip(std::span<const StemZipEntry> stems,
                                         std::span<const std::byte> manifest);

// Why a stem name cannot go in the archive: empty, "manifest.txt", a leading full stop, a control
// character, one of < > : " / \ | ? *. Repeats are judged by `write`.
bool plain_entry_name(std::string_view name);

} // namespace quarn_media::export_::stems_zip
