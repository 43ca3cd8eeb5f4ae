#pragma once
// Proof that a backup still holds what its manifest says, and removal of a backup by its own
// list: exactly the entries a manifest or plan names, then the folders this leaves empty. A
// folder that still holds files no list names is set aside under a new name, never deleted.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/probes.hpp"

#include <filesystem>
#include <optional>

namespace quarn_adopt::verify {

// Links by file identity (and, with check_sources, the same identity at the source), copies by
// their digest and length. The first record that differs is Mismatch.
Result<void> verify_files(const manifest::Manifest& manifest, probes::Probes& probes,
                          bool check_sources);
// The sealed manifest of a backup whose every entry verifies.
Result<manifest::Manifest> verify_backup(const std::filesystem::path& folder,
                                         probes::Probes& probes);
// The folder that was set aside, if any.
Result<std::optional<std::filesystem::path>> remove_by_list(const std::filesystem::path& folder);
// remove_by_list of a backup that is not sealed; a sealed one is refused.
Result<std::optional<std::filesystem::path>>
cleanup_interrupted(const std::filesystem::path& folder);

} // namespace quarn_adopt::verify
