#pragma once
// The rules of a blind A/B pair on this engine: the control is the validated Turbo recipe, the
// candidate differs in its synthesis settings only, and both share one LM blueprint.
#include "quarn_contract/engine.hpp"

#include <optional>
#include <string>

namespace quarn_engine_ace::comparison {

using quarn_contract::engine::GenerateConfig;
using quarn_contract::engine::GenerateRequest;

std::optional<std::string> comparison_recipe_error(const GenerateRequest& control,
                                                   const GenerateRequest& candidate);
bool same_comparison_blueprint(const GenerateRequest& a, const GenerateRequest& b);
// The config without its synthesis-only settings (steps, guidance, shift, synthModel, solver).
GenerateConfig blueprint_config(const GenerateRequest& request);

} // namespace quarn_engine_ace::comparison
