#pragma once
// File-system steps shared by the store's modules. Not installed.
#include "quarn_plugins/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_plugins::detail {

// A folder entry: its name and whether it is itself a directory (links not followed).
struct DirEntry {
    std::string name;
    bool is_dir = false;
};

// The folder's entries; the first error (on the folder or any entry) ends the listing.
std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& dir);

// Removes a directory tree or a single entry without following a link at `path`; a missing path
// is success. At most three descriptors are open at once and every step is relative to an open
// folder, so neither the tree's depth nor its path length matter.
std::expected<void, std::error_code> remove_path(const std::filesystem::path& path);

} // namespace quarn_plugins::detail
