#pragma once
// The stem WAV files of one separated track packed into one ZIP archive for the user: every stem
// re-tagged with the export tags, entries stored uncompressed and stamped 1980-01-01 00:00:00 in
// the order given, and "manifest.txt" last, ending with the take's recipe (the tags' comment).
// Stem names must each be one plain file name that unpacks safely on every desktop system. Built
// wholly in memory; nothing here touches a file.
#include "quarn_media/export.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_media::export_::stems_zip {

struct StemZipEntry {
    std::string name; // a plain file name inside the archive, such as vocals.wav
    std::vector<std::byte> bytes;
};

// The archive with re-tagged stems and the manifest followed by the recipe. Codes "no_stems",
// "bad_stem", "bad_tags", "zip_failed".
Result<std::vector<std::byte>> stems_zip_tagged(std::span<const StemZipEntry> stems,
                                                std::string_view manifest, const ExportTags& tags);

// The archive of the stems as given and the manifest; names are checked, tags untouched.
Result<std::vector<std::byte>> stems_zip(std::span<const StemZipEntry> stems,
                                         std::span<const std::byte> manifest);

// Why a stem name cannot go in the archive: empty, "manifest.txt", a leading full stop, a control
// character, one of < > : " / \ | ? *. Repeats are judged by `stems_zip`.
bool plain_entry_name(std::string_view name);

} // namespace quarn_media::export_::stems_zip
