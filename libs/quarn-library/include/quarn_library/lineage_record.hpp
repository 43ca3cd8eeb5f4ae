#pragma once
// A music engine's derive result turned into a lineage record.
#include "quarn_library/error.hpp"
#include "quarn_library/json.hpp"
#include "quarn_library/lineage.hpp"

#include <optional>

namespace quarn_library::lineage_record {

// The result read as a lineage ("invalid derive result: " and the reader's message when it does
// not read), its request replaced by the given one and `parentRemoved` false. Not validated: the
// store does that when the derived track is added.
error::Result<lineage::TrackLineage> from_derive_result(const json::Json& result,
                                                        std::optional<json::Json> request);

} // namespace quarn_library::lineage_record
