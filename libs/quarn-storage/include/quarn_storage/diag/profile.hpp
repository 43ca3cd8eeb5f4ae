#pragma once
// The diagnostics files of a profile folder, read without a diagnostics service (for code that
// has only the data folder at hand). Every read is fresh; nothing is cached.
#include "quarn_storage/diag/redact.hpp"
#include "quarn_storage/document.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_storage::diag::profile {

inline constexpr std::string_view kLevelFile = "diag-level";
inline constexpr std::string_view kLastRefFile = "diag-last-ref";
inline constexpr std::string_view kInstallIdFile = "diag-install-id";

// Removes, the first time this process asks for the folder, the temporaries a write of one of
// these files that died left beside it; every writer of them asks first.
void sweep_temporaries(const std::filesystem::path& profile_dir);

// The file's bytes as UTF-8 (ill-formed sequences replaced by U+FFFD) without white space at
// either end; none when the file cannot be read. Each of the three files is kept by the
// profile's one document protocol (quarn_storage::document): read under a cap of 4 KiB as a
// regular file, its temporaries swept at its first open in the process.
std::optional<std::string> read_trimmed(const std::filesystem::path& file);

// Replaces one of the three files with `text`: read first, so that a file that cannot be read or
// is over the cap is never written over, then staged under a unique temporary, synced, renamed
// and its folder synced.
document::WriteResult write_file(const std::filesystem::path& file, std::string_view text);

// "errors" or "verbose" in "diag-level" give that level; anything else, a missing or an
// unreadable file give Off.
redact::DiagLevel read_level(const std::filesystem::path& profile_dir);

// Replaces "diag-level" atomically with the level word (no line end); on failure the file keeps
// the old level and the error is "could not save the diagnostics level: " and the system's text.
std::expected<void, std::string> write_level(const std::filesystem::path& profile_dir,
                                             redact::DiagLevel level);

// The reference in "diag-last-ref" when it is a valid reference ("diag-" and 6 to 64 lower-case
// hex digits), else none.
std::optional<std::string> read_last_diag_ref(const std::filesystem::path& profile_dir);

} // namespace quarn_storage::diag::profile
