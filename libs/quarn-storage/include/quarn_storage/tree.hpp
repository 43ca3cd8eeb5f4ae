#pragma once
// Folder walks: the one listing of a folder's entries, and deleting a folder of ours with
// everything in it. The removal never follows a link: a link inside the tree, or an entry swapped
// for one while the walk runs, is removed as a link and never entered, so a planted link cannot
// turn the removal onto files outside the folder.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_storage::tree {

// One entry of a folder: its name and its type as the listing gives it (a DT_ value of dirent.h;
// DT_UNKNOWN where the file system does not say, so callers that need the type then stat it).
struct Entry {
    std::string name;
    unsigned char type = 0;
};

// A folder's entries but "." and "..", in the order the file system gives them. `error` is set
// when the folder could not be opened (`opened` false, no entries) or a read failed part way
// (`entries` then hold those read before).
struct Listing {
    std::vector<Entry> entries;
    bool opened = false;
    std::error_code error;
};

// The entries of the open folder `folder`, read through a descriptor of their own, so the folder's
// offset is never shared and its descriptor stays the caller's.
Listing list_at(int folder);
// The same for the folder at `path` (links in the path are followed: it is the caller's).
Listing list(const std::filesystem::path& path);

// Removes `path` and everything below it: a file or a link is unlinked, a folder is emptied and
// removed. A missing path is success. One folder is open at a time whatever the depth, and the
// way back up is checked by identity. The first failure ends the walk; what it removed before
// stays removed. The folders above `path` are taken as they are (they are the caller's).
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

// The same for the entry `name` of the open folder `parent`.
std::expected<void, std::error_code> remove_tree_at(int parent, const std::string& name);

} // namespace quarn_storage::tree
