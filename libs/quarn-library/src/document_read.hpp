#pragma once
// What the library's own documents ("library.json", "playlists.json", "workspaces.json") answer
// when their file is out of reach or a write did not happen, from what the storage library's
// document file found. A file larger than the cap each format can need is refused before any of
// it is read, so a huge document costs neither memory nor time, and it is left where it is: it may
// be a real document grown past what this version reads, so it is neither set aside nor saved
// over. Not installed.
#include "quarn_library/error.hpp"

#include "quarn_storage/document.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_library::detail {

// The error of an operation while the file cannot be used: "<kind> document is larger than <cap>
// bytes; it is left as it is and not read" (EFBIG), "stream did not contain valid UTF-8"
// (EILSEQ), or the system's error; none for the other states.
std::optional<error::IoError> unreadable_document(const quarn_storage::document::Found& found,
                                                  std::string_view kind, std::uint64_t cap);
std::optional<error::LibraryError> unusable_document(const quarn_storage::document::Found& found,
                                                     std::string_view kind, std::uint64_t cap);

// The error of a write that did not happen: "<kind> document was written by a newer version of
// Quarn (version N); update Quarn to change your <kind>", "<kind> document could not be set
// aside; <kind> are read-only until it is repaired", "<kind> document would be larger than <cap>
// bytes" (EFBIG: nothing is written then, so every next start still reads the document), or the
// system's error.
error::LibraryError document_write_failed(const quarn_storage::document::WriteError& error,
                                          std::string_view kind, std::uint64_t cap);

} // namespace quarn_library::detail
