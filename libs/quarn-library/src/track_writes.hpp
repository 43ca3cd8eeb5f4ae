#pragma once
// Replacing a file in a track folder that has a record ("generation.json", "preview.wav"), so
// that a process killed part way leaves nothing the next start has to look for in every track
// folder: while the write's temporary may exist, a marker in the tracks root names it. Not
// installed.
#include "quarn_library/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace quarn_library::detail {

// "<file>.<uuid v4>.tmp" for one of the track folder's own files: the temporary of the library's
// atomic writes there.
bool own_temporary(std::string_view name);

// folder/file replaced atomically under a unique temporary, the file and the folder on the device
// before this returns. The marker ".<id>.<file>.<uuid>.writing" in the folder's
// parent lives from before the temporary is made until after it is renamed or removed.
std::expected<void, error::IoError> write_track_file(const std::filesystem::path& folder,
                                                     std::string_view file,
                                                     std::span<const std::byte> bytes);

// At start, before anything writes: removes the temporary each marker of the root names (in the
// track folder, reached without following a link), then the marker. Best effort: what cannot be
// removed stays for the next start.
void sweep_unfinished_writes(const std::filesystem::path& root);

} // namespace quarn_library::detail
