#pragma once
// Adoption of orphans at start: WAV files lying loose in the tracks root, and track folders that
// hold an "audio.wav" but have no record (a save interrupted between the folder and the record).
#include "quarn_library/error.hpp"
#include "quarn_library/store.hpp"

#include "quarn_contract/media.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace quarn_library::import {

using error::Task;

// The WAV facts of a complete WAV file in memory, or none when it is not one.
using WavReader =
    std::function<std::optional<quarn_contract::media::WavFacts>(std::span<const std::byte>)>;

inline constexpr std::string_view kImportedTag = "imported";

// The largest audio file an import takes; adoption skips larger files without reading them.
inline constexpr std::uint64_t kMaxAdoptedBytes = 524'288'000;

// Every loose file of the root whose name ends in ".wav" (any case), is a regular file of at most
// `kMaxAdoptedBytes` that starts with a RIFF/WAVE header and reads as WAV is moved to "audio.wav"
// in a new track folder and added as the track "Imported " + the first 8 UTF-16 units of its name
// without ".wav", tagged "imported". A root that cannot be listed adopts nothing. Returns the
// number adopted; the first input/output or store error ends the run (earlier adoptions stay).
// A file whose record cannot be added is moved back to its place in the root. Links are never
// followed.
Task<std::uint32_t> import_orphans(std::filesystem::path root, store::LibraryStore& store,
                                   WavReader reader);

// Every folder of the root named by a track identifier that no record has, reached without a
// link and holding a regular "audio.wav" (not a link) that reads as WAV, is added as the track
// "Imported " + the first 8 characters of its identifier, tagged "imported". A record-less
// folder without "audio.wav" that is empty, or holds only temporaries of the library's own
// writes (a save that died before or while writing its audio) or what an interrupted import
// leaves (".partial" files and the kept "original.<format>"), is removed. Other folders that do
// not qualify stay as they are.
Task<std::uint32_t> adopt_orphan_folders(std::filesystem::path root, store::LibraryStore& store,
                                         WavReader reader);

} // namespace quarn_library::import
