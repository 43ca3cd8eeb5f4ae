#pragma once
// A cover: the whole source take rendered anew at the requested strength.
#include "quarn_contract/generation_cover.hpp"
#include "quarn_engine_v2/source_recipe.hpp"

namespace quarn_engine_v2::cover {

struct CoverRecipe {
    request::EngineRecipeV2 recipe;
    // The result record the take's lineage keeps.
    quarn_contract::generation_cover::GenerationCoverResult
    result_for(const quarn_contract::generation_cover::GenerationCoverRequest& request) const;
};

std::expected<CoverRecipe, std::string>
build_cover_recipe(const quarn_contract::generation_cover::GenerationCoverRequest& request,
                   const request::RecipeContext& context);

} // namespace quarn_engine_v2::cover
