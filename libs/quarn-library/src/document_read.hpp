#pragma once
// Whole reads of the library's own documents ("library.json", "playlists.json",
// "workspaces.json") under a size cap that each format can need. A larger file is refused before
// any of it is read, so a huge document costs neither memory nor time, and it is left where it
// is: it may be a real document grown past what this version reads, so it is neither set aside
// nor saved over. Blocking. Not installed.
#include "quarn_library/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_library::detail {

// The file's bytes; ENOENT when it does not exist; the system's error when it cannot be read;
// "<kind> document is larger than <cap> bytes; it is left as it is and not read" (EFBIG) when it
// holds more than `cap` bytes, also when it grows past the cap while it is read.
std::expected<std::string, error::IoError>
read_document_capped(const std::filesystem::path& path, std::uint64_t cap, std::string_view kind);

// The refusal of a change whose document would hold more than `cap` bytes: "<kind> document
// would be larger than <cap> bytes" (EFBIG). Nothing is written then, so every next start still
// reads the document.
error::IoError document_too_large_to_write(std::uint64_t cap, std::string_view kind);

} // namespace quarn_library::detail
