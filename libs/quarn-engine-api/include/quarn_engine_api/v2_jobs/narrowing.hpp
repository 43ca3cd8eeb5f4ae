#pragma once
// A live descriptor may declare less than the signed one, never more. Lists every place where the
// live descriptor is broader, named by a path of identities ("live.operations.music.generate.
// inputs.source.formats: live descriptor broadens the signed claim"). Empty: the live descriptor
// may be used.
#include "quarn_engine_api/v2.hpp"

#include <string_view>

namespace quarn_engine_api::v2_jobs::narrowing {

// Root path "live".
json::ErrorList engine_descriptor_narrowing_errors_v2(const v2::EngineDescriptorV2& signed_,
                                                      const v2::EngineDescriptorV2& live);
json::ErrorList engine_descriptor_narrowing_errors_v2_at(const v2::EngineDescriptorV2& signed_,
                                                         const v2::EngineDescriptorV2& live,
                                                         std::string_view root);

// Appends "{path}: live descriptor broadens the signed claim".
void broadened(std::string_view path, json::ErrorList& errors);

} // namespace quarn_engine_api::v2_jobs::narrowing
