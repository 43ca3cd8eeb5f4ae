#pragma once
// "media:stretch": a library track pitch-shifted by whole semitones (-6..6) and brought to a
// percentage of its tempo (70..130), formants optionally kept, added to the library as a new
// track derived from it; the reply reports the tempo and key measured on the rendered audio. The
// job is quarn-jobs' (`render_jobs::key_tempo`).
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/key_tempo.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::media_stretch {

inline constexpr std::string_view kInvalidRequest = "invalid key-tempo request";

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::media_stretch
