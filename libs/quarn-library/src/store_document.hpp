#pragma once
// "library.json" as the storage library's held document: read whole under its cap, checked to be
// UTF-8 and parsed in parts side by side, set aside when it is not a library document, written
// atomically from runs of text (never joined first). What is held is the records with the saved
// copy of store_revision.hpp, which keeps views of the text read: the reader takes the bytes read
// rather than a copy. Not installed.
#include "store_revision.hpp"

#include "quarn_library/store.hpp"

#include "quarn_storage/document/held.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quarn_library::store {

namespace internal {

// The held document: the records and the saved copy of their text.
struct Held {
    LibraryData data;
    std::unique_ptr<Saved> saved = std::make_unique<Saved>();
    bool from_file = false; // read from the file as a library document
};

struct LibraryCodec {
    // Tens of thousands of tracks: changed in place and put back, never copied per change.
    static constexpr bool in_place = true;
    using Doc = Held;
    using Error = LibraryError;

    std::uint64_t max_bytes = kMaxDocumentBytes;

    // Not UTF-8: a read error ("stream did not contain valid UTF-8"); a track or prompt record
    // this build cannot read: left as it is and refused (UnsupportedDocument); not a library
    // document: set aside.
    quarn_storage::document::Verdict<Held> parse(std::string text) const;
    std::optional<LibraryError> unusable(const quarn_storage::document::Found& found) const;
    LibraryError failed(const quarn_storage::document::WriteError& error) const;
};

quarn_storage::document::Spec spec_of(const StoreDeps& deps);

} // namespace internal

struct LibraryStore::Document : quarn_storage::document::HeldDocument<internal::LibraryCodec> {
    using HeldDocument::HeldDocument;
};

} // namespace quarn_library::store
