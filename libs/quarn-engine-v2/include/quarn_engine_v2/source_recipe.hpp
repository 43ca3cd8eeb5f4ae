#pragma once
// The one recipe of a derived take (cover, extend, repaint): a single "source" input, the library
// track it is made from.
#include "quarn_contract/engine_info/advanced_value.hpp"
#include "quarn_engine_v2/request.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quarn_engine_v2::source_recipe {

struct SourceRegion {
    double start_sec = 0;
    double end_sec = 0;
};

struct SourceRecipeInput {
    quarn_engine_api::v2::EngineOperationIdV2 operation =
        quarn_engine_api::v2::EngineOperationIdV2::MusicCover;
    std::string profile_id;
    std::string artifact_id;
    std::optional<std::string> prompt;
    std::optional<std::string> lyrics;
    double target_duration_sec = 0;
    std::optional<SourceRegion> region;
    std::optional<quarn_json::Object> advanced;
    std::optional<std::uint32_t> seed;
};

std::expected<request::EngineRecipeV2, std::string>
build_source_recipe(const SourceRecipeInput& input, const request::RecipeContext& context);

} // namespace quarn_engine_v2::source_recipe
