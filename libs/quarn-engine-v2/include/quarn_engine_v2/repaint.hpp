#pragma once
// A repaint: one region of the source take generated anew; the take keeps its length.
#include "quarn_contract/generation_repaint.hpp"
#include "quarn_engine_v2/source_recipe.hpp"

namespace quarn_engine_v2::repaint {

struct RepaintRecipe {
    request::EngineRecipeV2 recipe;
    quarn_contract::generation_repaint::GenerationRepaintResult
    result_for(const quarn_contract::generation_repaint::GenerationRepaintRequest& request) const;
};

std::expected<RepaintRecipe, std::string>
build_repaint_recipe(const quarn_contract::generation_repaint::GenerationRepaintRequest& request,
                     const request::RecipeContext& context);

} // namespace quarn_engine_v2::repaint
