#pragma once
// Deleting a folder of ours with everything in it. No link is ever followed: a link inside the
// tree, or an entry swapped for one while the walk runs, is removed as a link and never entered,
// so a planted link cannot turn the removal onto files outside the folder.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn_storage::tree {

// Removes `path` and everything below it: a file or a link is unlinked, a folder is emptied and
// removed. A missing path is success. One folder is open at a time whatever the depth, and the
// way back up is checked by identity. The first failure ends the walk; what it removed before
// stays removed. The folders above `path` are taken as they are (they are the caller's).
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

// The same for the entry `name` of the open folder `parent`.
std::expected<void, std::error_code> remove_tree_at(int parent, const std::string& name);

} // namespace quarn_storage::tree
