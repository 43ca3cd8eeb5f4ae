#pragma once
// Generation requests on a second-generation engine: the shape check when a request is offered,
// the check of the resolved (canonical) form, resolution against the pack's descriptor, and the
// recipe a resolved request becomes when its take runs.
#include "quarn_contract/engine.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"
#include "quarn_json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_engine_v2::request {

using quarn_contract::engine::GenerateRequest;
using quarn_engine_api::v2::EngineDescriptorV2;
using quarn_engine_api::v2::EngineOperationV2;
using quarn_engine_api::v2_jobs::EngineRecipeV2;

// What a recipe is built or checked with.
struct RecipeContext {
    std::string provider_id;
    std::string plugin_version;
    std::string descriptor_hash;
    EngineDescriptorV2 descriptor;
};

inline constexpr std::size_t kMaxPromptBytes = 16384;

// A finite whole number 0 through 4,294,967,295 (negative zero counts).
bool is_uint32_value(const quarn_json::Value& value);
// Not empty; an ASCII letter or digit first, then letters, digits, "-", "." or "_".
bool id_like(std::string_view text);

// The first problem of the request's shape, or none.
std::optional<std::string> v2_request_error(const quarn_json::Value& request);
// The first reason the request is not in the form resolution produces, or none.
std::optional<std::string> v2_canonical_request_error(const quarn_json::Value& request);

// The descriptor's "music.generate" operation.
std::expected<const EngineOperationV2*, std::string>
operation_of(const EngineDescriptorV2& descriptor);
// The operation the request asks for: "music.generate" (the default) or "audio.loop".
std::expected<const EngineOperationV2*, std::string>
operation_for(const EngineDescriptorV2& descriptor, const GenerateRequest& request);

// The accepted advanced values by control id; none when nothing is left.
std::expected<std::optional<quarn_contract::engine_info::AdvancedValues>, std::string>
resolve_advanced(
    const std::optional<quarn_contract::engine_info::AdvancedValues>& values,
    const std::vector<quarn_contract::engine_v2::control::EngineAdvancedControlV2>& controls);

// The profile a take of `operation` runs with: `preset` when the operation declares it, otherwise
// the operation's first (its default), so that a preset of another engine's take is never sent.
std::expected<std::string, std::string> chosen_profile(const EngineOperationV2& operation,
                                                       std::string_view preset);

// The request with its profile chosen, its controls reduced to what the operation declares and
// its seed drawn.
std::expected<GenerateRequest, std::string>
resolve_v2_request(const GenerateRequest& request, const EngineDescriptorV2& descriptor);

// The checked recipe of a resolved request.
std::expected<EngineRecipeV2, std::string> build_recipe(const GenerateRequest& request,
                                                        const RecipeContext& context);

// Reads a recipe object strictly and holds it against the descriptor; the refusal is "engine
// recipe rejected: " and the first problem. Shared by every recipe builder.
std::expected<EngineRecipeV2, std::string> checked_recipe(const quarn_json::Value& object,
                                                          const EngineDescriptorV2& descriptor);

} // namespace quarn_engine_v2::request
