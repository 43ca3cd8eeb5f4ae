#pragma once
// The pieces of the library document's text that the store assembles itself: one track's text
// (as an element of the "tracks" array) and the whole document from the tracks' texts. Not
// installed.
#include "quarn_library/store.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quarn_library::store::internal {

std::string track_text(const TrackRecord& t);
void append_track_text(std::string& out, const TrackRecord& t);
// The document's text with the text of track i given by `track(i)`; `track_bytes` is the total
// length of those texts (the output is reserved for it).
std::string document_text(const LibraryData& doc,
                          const std::function<std::string_view(std::size_t)>& track,
                          std::size_t track_bytes);
// The same into `out`, which is emptied first (its room is kept).
void document_text_into(std::string& out, const LibraryData& doc,
                        const std::function<std::string_view(std::size_t)>& track,
                        std::size_t track_bytes);

} // namespace quarn_library::store::internal
