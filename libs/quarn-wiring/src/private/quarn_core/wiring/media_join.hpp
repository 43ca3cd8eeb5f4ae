#pragma once
// "media:join": the tail of library track A from a cut point, then track B from its start for a
// given length, overlapping in an equal-power crossfade, added to the library as a new track
// derived from A. Both sources are first proven to be the files the caller picked (by their
// SHA-256); neither is changed. The job is quarn-jobs' (`render_jobs::join`).
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/join.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::media_join {

inline constexpr std::string_view kInvalidRequest = "invalid join request";

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::media_join
