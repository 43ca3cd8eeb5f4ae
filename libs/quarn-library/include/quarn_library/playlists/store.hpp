#pragma once
// The store of "playlists.json": the file, its lock and the document held after the first read
// (see doc_store for reading, setting aside and writing). The library facade owns one for its
// lifetime; the playlist operations are the facade's (`service::Library::list_playlists` ...).
#include "quarn_library/doc_store.hpp"
#include "quarn_library/playlists/model.hpp"

namespace quarn_library::playlists::store {

using PlaylistStore = doc_store::DocumentStore<model::PlaylistsDoc>;

} // namespace quarn_library::playlists::store
