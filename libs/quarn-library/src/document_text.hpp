#pragma once
// The pieces of the library document's text that the store assembles itself: one track's text
// (as an element of the "tracks" array) and the whole document from the tracks' texts. Not
// installed.
#include "quarn_library/store.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The document's text without the tracks' texts into `out` (emptied first, its room kept), and
// the offset in it where each track's text belongs, in track order: the text is `out` with
// track i's text inserted at at[i].
void document_skeleton_into(std::string& out, const LibraryData& doc, std::vector<std::size_t>& at);

} // namespace quarn_library::store::internal
