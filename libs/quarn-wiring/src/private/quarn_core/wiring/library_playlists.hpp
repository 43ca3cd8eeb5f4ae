#pragma once
// The playlist channels: named, ordered lists of takes kept beside the track library in
// "playlists.json", and their export as M3U files in the "playlists" folder of the tracks root.
// Each call runs one playlist operation of the library facade and answers the playlist record
// (the listing all of them, the export what it wrote), or the library's own error text.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::library::playlists {

// "library:playlists", "library:playlistCreate", "library:playlistRename",
// "library:playlistDelete", "library:playlistAdd", "library:playlistRemove",
// "library:playlistReorder", "library:playlistExport", in this order; nothing without a track
// library. The first refusal of the registry ends the registration and is returned.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::library::playlists
