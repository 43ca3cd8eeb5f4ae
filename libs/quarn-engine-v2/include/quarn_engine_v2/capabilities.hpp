#pragma once
// What a second-generation engine's "music.generate" operation offers, as the renderer reads it.
#include "quarn_contract/engine_info.hpp"
#include "quarn_engine_api/v2.hpp"

#include <expected>
#include <string>

namespace quarn_engine_v2::capabilities {

std::expected<quarn_contract::engine_info::EngineCapabilities, std::string>
v2_capabilities(const quarn_engine_api::v2::EngineDescriptorV2& descriptor);

} // namespace quarn_engine_v2::capabilities
