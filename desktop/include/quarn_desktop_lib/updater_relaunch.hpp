#pragma once
// What a start leaves of earlier updates: staged installers that are no longer newer than the
// running program are removed, and only files of our own staging names are ever touched.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_desktop_lib::updater_relaunch {

struct Swept {
    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> failed;
};

// The version an own staging name carries: "Quarn_<v>_x64-setup.exe", the same with ".part",
// or the staging temporary "Quarn_<v>_x64-setup.exe.<uuid>.tmp". None for any other name.
std::optional<std::string> staged_version(std::string_view file_name);

// "/P", "/R", "/UPDATE", then "/ARGS", "--profile-dir" and the directory when one is given.
std::vector<std::string> nsis_args(std::optional<std::string_view> profile_dir);

// Over "<profile>/updates/staging" when both are real folders (links do not count).
Swept sweep(const std::filesystem::path& profile_dir, std::string_view running_version);

} // namespace quarn_desktop_lib::updater_relaunch
