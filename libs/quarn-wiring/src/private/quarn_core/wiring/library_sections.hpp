#pragma once
// The section view channel: "library:sections" answers one take's structure for the section
// timeline and the song tools (duration, sections, transitions, downbeats, tempo and key), cut
// out of the track's section analysis, which the library computes on demand and keeps beside the
// track.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/sections.hpp"
#include "quarn_json/value.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace quarn_core::wiring::library::sections {

inline constexpr std::string_view kUnavailable = "track sections unavailable";

// The sections view out of the JSON form of an analysis document; none when "duration" is not a
// number or a kept list or record is in a form the view does not take. A key that does not read
// only leaves the view without "key"; every transition but a drop loses its lead-in.
std::optional<quarn_contract::sections::SectionsView> trim(const quarn_json::Value& analysis);

// "library:sections"; nothing without a track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::library::sections
