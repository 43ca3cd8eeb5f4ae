#pragma once
// What the adoption window's backup view does with the backup the profile's marker names
// (delete, restore, delete what a restore set aside), and the wording every adoption reply of
// the shell shares. Synchronous; runs on the thread of the command that calls it.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/manifest.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn_desktop_lib::adopt_backup {

// Success or failure, each with the text the page shows.
using Said = std::expected<std::string, std::string>;

inline constexpr std::string_view kNoBackup = "There is no backup to use.";

// The backup folder the marker names, when it is an existing folder.
std::expected<std::filesystem::path, std::string> backup_of(const std::filesystem::path& profile);

// {"ok", "message"} replies.
quarn_json::Value delete_backup(const std::filesystem::path& profile);
quarn_json::Value restore(const std::filesystem::path& profile);
Said delete_pre_restore(const std::filesystem::path& profile);

std::string say(const quarn_adopt::AdoptError& error);
quarn_json::Value answer(const Said& said);
// The backup folders a sealed manifest records: the main one, the heavy data's, the overrides'.
std::vector<std::filesystem::path> sealed_targets(const quarn_adopt::manifest::Manifest& m);

} // namespace quarn_desktop_lib::adopt_backup
