#pragma once
// File-system steps shared by the store's modules. Not installed.
#include "quarn_plugins/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Removes a directory tree or a single entry without following a link anywhere
// (quarn_storage::tree::remove_tree); a missing path is success.
std::expected<void, std::error_code> remove_path(const std::filesystem::path& path);

// Suffix of a folder renamed away to be removed: "." + its name + ".removing". A leading dot is
// never a safe segment, so no listing of the store takes it for a pack or a version.
inline constexpr std::string_view kRemovingSuffix = ".removing";
bool is_removing_name(std::string_view name);

// remove_path after renaming `path` away beside itself (an older leftover of that name removed
// first), so a process that dies part way never leaves a half-removed pack or version under its
// own name; the next start's sweep removes what is left. A missing path is success.
std::expected<void, std::error_code> remove_renamed_away(const std::filesystem::path& path);

} // namespace quarn_plugins::detail
