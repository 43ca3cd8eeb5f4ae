#pragma once
// Holds a well-formed recipe against the operation its engine's descriptor declares: profile,
// prompt, lyrics, target duration, inputs, regions, controls, adapters and seed. An empty list
// means the recipe stays within the declaration.
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"

#include <string_view>

namespace quarn_engine_api::v2_jobs::recipe_check {

// Root path "recipe".
json::ErrorList engine_recipe_errors_v2(const EngineRecipeV2& recipe,
                                        const v2::EngineDescriptorV2& descriptor);
json::ErrorList engine_recipe_errors_v2_at(const EngineRecipeV2& recipe,
                                           const v2::EngineDescriptorV2& descriptor,
                                           std::string_view root);

} // namespace quarn_engine_api::v2_jobs::recipe_check
