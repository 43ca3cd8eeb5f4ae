#pragma once
// The engine request of a derived take (cover, extend, repaint of a section) on this engine, made
// from the engine-neutral recipe.
#include "quarn_engine_ace/error.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"

#include <expected>

namespace quarn_engine_ace::source_synth {

std::expected<quarn_json::Object, error::EngineError>
source_synth_request(const quarn_engine_api::v2_jobs::EngineRecipeV2& recipe,
                     const quarn_engine_api::v2::EngineDescriptorV2& descriptor);

} // namespace quarn_engine_ace::source_synth
