#pragma once
// "media:master": one library track mastered to the loudness target of a preset (streaming -14,
// club -9, podcast -16 LUFS; a true-peak ceiling of -1 dBTP) and added to the library as a new
// track derived from it, with the mastering report. The source track is never changed. The job
// is quarn-jobs' (`render_jobs::master`).
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/master.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::media_master {

inline constexpr std::string_view kInvalidRequest = "invalid master request";

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::media_master
