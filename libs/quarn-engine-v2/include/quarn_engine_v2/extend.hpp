#pragma once
// An extend: music added before the source take, after it, or both.
#include "quarn_contract/generation_extend.hpp"
#include "quarn_engine_v2/source_recipe.hpp"

namespace quarn_engine_v2::extend {

struct ExtendRecipe {
    request::EngineRecipeV2 recipe;
    quarn_contract::generation_extend::ExtendPlan plan;
    quarn_contract::generation_extend::GenerationExtendResult
    result_for(const quarn_contract::generation_extend::GenerationExtendRequest& request) const;
};

std::expected<ExtendRecipe, std::string>
build_extend_recipe(const quarn_contract::generation_extend::GenerationExtendRequest& request,
                    const request::RecipeContext& context);

} // namespace quarn_engine_v2::extend
