#pragma once
// The store's saved copy of the document and the planning of a change against it: which of the
// saved tracks' texts a new revision reuses, the revision's text (whole, or as runs of text),
// bringing the saved copy up to date once written, and putting the document back when a change
// is not kept. Not installed.
#include "quarn_library/store.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::store {

// The saved copy: the document's own records, the image of each track (record_image.hpp) and
// the text of each track: a view of the document's text as it was read, where the track's text
// there is exactly what writing it gives, or a text of its own. The images are made at the first
// change of the whole document (make_images), not with the document: an open that is only read,
// or edited one track at a time, never needs them, and they are megabytes of fresh memory.
struct LibraryStore::Saved {
    std::uint32_t version = kDocumentVersion;
    std::vector<folders::FolderRecord> folders;
    std::vector<prompts::PromptRecord> prompts;
    bool imaged = false;             // whether `images` is made
    std::vector<std::string> images; // one per track, in document order, once made
    std::string source;
    std::vector<std::string_view> views; // one per track; into `source`
    std::vector<std::string> own;        // parallel to views; empty where the view serves
    std::vector<std::uint64_t> stamps;   // parallel to views; see read_stamped
    // The document's own text between the tracks' texts is made here for each write: its room,
    // once grown, serves every later write.
    std::string text;

    std::string_view text_of(std::size_t i) const {
        return own[i].empty() ? views[i] : std::string_view(own[i]);
    }
};

// The one track that a change of one track may touch, and its image from before the change.
struct LibraryStore::TrackBefore {
    std::size_t index;
    std::string image;
};

namespace internal {

using Saved = LibraryStore::Saved;
using TrackBefore = LibraryStore::TrackBefore;

// A stamp never given before in this process.
std::uint64_t next_stamp();

// A change of the document measured against the saved copy: for each track, the saved track it
// is identical to (its text is reused) or none (its text is new).
struct Revision {
    std::vector<std::ptrdiff_t> from;
    std::vector<std::string> fresh;
    // Every track with a source takes it from its own index or a later one (an edit, a removal,
    // an addition at the end): the saved copy is brought up to date in place, front to back.
    bool in_place = true;
};

Revision plan_revision(const LibraryData& live, const Saved& saved);
// The same for a change of one track in place and no other.
Revision plan_one_track(const LibraryData& live, const TrackBefore& one);

// The text of `live` as pieces: the runs of the document's own text (kept in saved.text) and the
// tracks' texts between them. The tracks' texts are not copied: a write of many megabytes costs
// no second copy of the document, nor fresh memory for it on the first edit after a start.
std::vector<std::string_view> revision_pieces(const LibraryData& live, const Revision& r,
                                              Saved& saved);

// After the document was written: the saved copy and the texts become those of `live` (the
// images too, where they are made).
void commit_revision(Revision& r, const LibraryData& live, Saved& saved);

// A change of one track that is not kept: the track is put back.
void restore_track(LibraryData& live, const TrackBefore& one);

// A change of the whole document that is not kept: every record that differs from the saved
// copy is put back.
void restore_from(LibraryData& live, const Saved& saved);

// The saved copy of a document just read (without images), and the text of each track: its text
// in the document where that is exactly what writing it gives (the usual case), else written
// anew. That only reads the document, so it is done in parts side by side.
void prepare_saved(const LibraryData& doc, const std::vector<std::string_view>& slices,
                   std::size_t parts, Saved& saved);

// The images of the saved copy, made from `live` where they are not made yet: only while the
// document is as saved, before a change runs. Made in parts side by side, as many as for reading
// a text as long as the tracks' texts.
void make_images(const LibraryData& live, Saved& saved);

} // namespace internal

} // namespace quarn_library::store
