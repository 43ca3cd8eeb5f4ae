#pragma once
// The last hand-off folder written for a data folder, kept for the life of the process: the
// hand-off export remembers it, "track:export-reveal" shows it.
#include <filesystem>
#include <optional>

namespace quarn_jobs::gesture::export_reveal {

void remember(const std::filesystem::path& data_dir, const std::filesystem::path& folder);
std::optional<std::filesystem::path> last_folder(const std::filesystem::path& data_dir);

} // namespace quarn_jobs::gesture::export_reveal
