#pragma once
// The curation channels: the trash (a mark on the record, emptied for good only with a token
// derived from the exact set of trashed takes), tags and like states, the take filter and the
// lineage view of a take.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include <expected>

namespace quarn_core::wiring::library_curation {

// "library:setLike", "library:setTags", "library:addTag", "library:removeTag",
// "library:tagCounts", "library:trash", "library:restore", "library:filter",
// "library:emptyTrashConfirm", "library:emptyTrash" and "library:lineage", in this order; the
// first refusal of the registry ends the registration.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const track_library::TrackLibrary& handle);

} // namespace quarn_core::wiring::library_curation
