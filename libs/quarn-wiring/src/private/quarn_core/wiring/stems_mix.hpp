#pragma once
// "stems:mix": the stems of one verified stem set of a library track mixed down to a stereo WAV
// (gain, pan, mute and solo per stem) and added to the library as a new track derived from the
// track. Neither the track nor its stem set is changed. The job is quarn-jobs'
// (`render_jobs::stem_mix`); the stems step registers the channel after its own channels.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/stem_mix.hpp"

#include <expected>
#include <memory>
#include <string_view>

namespace quarn_core::host {
struct TrackLibrary;
}

namespace quarn_core::wiring::stems::mix {

inline constexpr std::string_view kInvalidRequest = "invalid stem mix request";

// Registers "stems:mix" over the handle.
std::expected<void, quarn_core::registry::RegistryError>
register_channel(quarn_core::registry::Registry& registry,
                 std::shared_ptr<const quarn_core::host::TrackLibrary> handle);

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::stems::mix

namespace quarn_core::wiring {
// The stems step reaches this module by its file name.
namespace stems_mix = stems::mix;
} // namespace quarn_core::wiring
