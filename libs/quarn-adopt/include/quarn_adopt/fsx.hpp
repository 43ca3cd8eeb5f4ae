#pragma once
// The file operations every step of adoption shares: the atomic write of its small documents,
// removal of a file that may be gone, relative paths onto folders, sibling names, pruning the
// folders a backup leaves empty, and the confined forms that every path read from a plan, a
// manifest or a restore list goes through (no empty, ".", ".." or absolute piece, no link
// followed beneath the root). Plain blocking calls; none keeps state.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_storage/fd.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_adopt::fsx {

namespace fs = std::filesystem;

// Replaces the target with exactly these bytes (temporary "<target>.tmp", synced, renamed,
// folder synced); context "writing " + target.
Result<void> write_atomic(const fs::path& target, std::string_view bytes);
// A missing file counts as removed; context "removing " + path.
Result<void> remove_named(const fs::path& path);
// The base with each "/"-separated piece appended, empty ones included.
fs::path join_rel(const fs::path& base, std::string_view rel);
// Flushes a folder's entries; errors are ignored.
void sync_dir(const fs::path& folder);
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
