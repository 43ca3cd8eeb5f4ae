#pragma once
// Folder steps below a track folder, one component at a time and never through a link; shared by
// the staging operations and promotion. All blocking.
#include "quarn_stems/error.hpp"

#include "quarn_storage/fd.hpp"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_stems::promote::walk {

std::error_code last_error();

// The folder reached from the track folder through `components` (each opened without following a
// link; made with mode 0755 first when `create`).
std::expected<quarn_storage::UniqueFd, std::error_code>
open_beneath(const std::filesystem::path& track_folder,
             std::initializer_list<std::string_view> components, bool create);

// Removes the entry `name` of the folder `parent`: a folder with everything in it, anything else
// as one entry, no link followed (quarn_storage::tree). Nothing there is success.
std::error_code remove_entry(int parent, const char* name);

// "stems/.staging/<job id>" made fresh (a leftover removed first).
error::StemResult<void> make_staging(const std::filesystem::path& track_folder,
                                     const std::string& job_id);

// The job's staging folder, or the whole staging area, removed.
error::StemResult<void> remove_staging(const std::filesystem::path& track_folder,
                                       const std::optional<std::string>& job_id);

// A folder opened beneath `dir` (AT_FDCWD for a path) without following a link to it.
quarn_storage::UniqueFd open_folder(int dir, const char* name);

// A staged file of the folder open as `dir`, opened for reading: no link followed, and a FIFO
// opened without waiting for a writer.
quarn_storage::UniqueFd open_staged(int dir, const std::string& name);

// fsync of an open folder or file, found at `path` (named to the storage library's sync observer).
std::error_code sync(int fd, const std::filesystem::path& path);

} // namespace quarn_stems::promote::walk
