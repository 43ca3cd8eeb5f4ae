#pragma once
// The strict reader of second-generation job recipes. Whether the descriptor declares what a
// recipe names is the recipe check's business (recipe_check.hpp); this reader looks at the
// recipe's own shape, limits and size.
//
//   auto recipe = recipe::parse_engine_recipe_v2(value);        // root "recipe"
//   if (!recipe) fail("engine recipe rejected: " + recipe.error().front());
//   quarn_json::Value posted = quarn_json::to_value(*recipe);    // the record's writer
#include "quarn_engine_api/v2_jobs.hpp"

#include <string_view>

namespace quarn_engine_api::v2_jobs::recipe {

// A recipe's compact JSON text may be at most this long.
inline constexpr std::size_t kMaxRecipeBytes = 49152;

// The recipe, or its messages (never empty), each "{path}{...}: {text}".
json::Checked<EngineRecipeV2> parse_engine_recipe_v2(const quarn_json::Value& value);
json::Checked<EngineRecipeV2> parse_engine_recipe_v2_at(const quarn_json::Value& value,
                                                        std::string_view path);

// The messages of one time range at `path`: not an object, unknown keys, and
// ": expected finite startSec < endSec within +-3600".
void valid_range(const quarn_json::Value& value, std::string_view path, json::ErrorList& errors);

} // namespace quarn_engine_api::v2_jobs::recipe
