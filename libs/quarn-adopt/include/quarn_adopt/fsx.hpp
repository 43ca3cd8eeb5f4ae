#pragma once
// The file operations every step of adoption shares: the atomic write of its small documents,
// removal of a file that may be gone, relative paths onto folders, sibling names, pruning the
// folders a backup leaves empty, and the confined forms that every path read from a plan, a
// manifest or a restore list goes through (no empty, ".", ".." or absolute piece, no link
// followed beneath the root). Plain blocking calls; none keeps state.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/fd.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_adopt::fsx {

namespace fs = std::filesystem;

// One of adoption's documents (the plan, the manifest, a restore list, the marker), kept by the
// profile's one document protocol: read under `cap` as a regular file through no link in its own
// place, set aside only before a write takes its place (a start judges what it finds and never
// moves it), replaced with exactly the bytes given under the temporary "<target>.tmp", synced,
// renamed and its folder synced, at mode 0666 less the umask. Adoption makes each folder itself:
// a missing one is never created. `kind` names it in messages ("adoption marker").
quarn_storage::document::Spec document_spec(const fs::path& target, std::size_t cap,
                                            std::string kind);
// The document's replacement through its opened file: a write the protocol refuses (a document
// that cannot be read, or one of a newer version) or a failed step is an Io error with context
// "writing " + target.
Result<void> write_document(quarn_storage::document::File& file, std::string_view bytes);
// Why the document opening found was not read (missing, over its cap, or the system's error): an
// Io error with context "reading " + its path.
AdoptError read_failure(const quarn_storage::document::File& file);
// A missing file counts as removed; context "removing " + path.
Result<void> remove_named(const fs::path& path);
// The base with each "/"-separated piece appended, empty ones included.
fs::path join_rel(const fs::path& base, std::string_view rel);
// Flushes a folder's entries; context "syncing " + path.
[[nodiscard]] Result<void> sync_dir(const fs::path& folder);
Result<fs::path> parent_of(const fs::path& path);
// The path without trailing separators: "/a/b/" names the folder "/a/b".
fs::path trimmed(const fs::path& path);
// "<name>.part" beside the path.
fs::path part_path(const fs::path& path);
// Removes the folders the listed files leave empty, deepest first, then the root when empty.
// True when the root no longer exists. Pieces that are not confined are never followed.
bool prune_empty(const fs::path& root, std::span<const std::string> rels);

// Component by component, so "a//b/" and "a/b" are one folder.
bool same_path(const fs::path& a, const fs::path& b);

// ---- Confined forms ---------------------------------------------------------------------------

// A relative path read from a document, refused when a piece is empty, "." or ".." or the path
// is absolute: Damaged for `folder` with "<rel> is not a path inside its folder".
Result<void> check_rel(const fs::path& folder, std::string_view rel);

// A root folder's descriptor (the root's own path is followed); context "reading " + root.
Result<quarn_storage::UniqueFd> open_root(const fs::path& root);

// The folder that holds `rel`'s last piece, opened beneath the root without following links,
// created with its missing ancestors (mode 0o777) when `create` is set; the last piece's name.
// Context "creating " (or "reading ") + the folder; a link on the way is SymbolicLink.
Result<std::pair<quarn_storage::UniqueFd, std::string>>
open_parent(int root_fd, const fs::path& root, std::string_view rel, bool create);

// The identity of the regular file `rel` beneath the root, no link followed on the way or at the
// end: SymbolicLink for a link, Io (context "reading " + path) for any other failure.
Result<probes::FileId> identity_beneath(const fs::path& root, std::string_view rel);

// Removes `rel` beneath the root; missing counts as removed; context "removing " + path.
Result<void> remove_beneath(int root_fd, const fs::path& root, std::string_view rel);

} // namespace quarn_adopt::fsx
