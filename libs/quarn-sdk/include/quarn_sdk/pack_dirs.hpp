#pragma once
// Where an installed pack lives under the plug-ins root: "<root>/<id>/<version>", and
// "<version>.staging" beside it while an install is in progress. Pack ids and versions become
// path segments only after `is_safe_segment`. Text and path arithmetic only: the plug-in store
// creates and opens these folders, the sidecar supervisor starts programs in them.
#include <expected>
#include <filesystem>
#include <string_view>

namespace quarn_sdk::pack_dirs {

inline constexpr std::string_view kStagingSuffix = ".staging";

// 1 to 128 bytes; an ASCII letter or digit first; then ASCII letters, digits, "+", "-", ".",
// "_"; no "..". So no separators, blanks, leading dot or non-ASCII.
bool is_safe_segment(std::string_view text);

// A refusal names what was unsafe: "id" or "version".
using DirResult = std::expected<std::filesystem::path, std::string_view>;

DirResult pack_dir(const std::filesystem::path& root, std::string_view id);
// The version is checked first (unsafe, or ending in ".staging": "version"), then the id.
DirResult version_dir(const std::filesystem::path& root, std::string_view id,
                      std::string_view version);

} // namespace quarn_sdk::pack_dirs
