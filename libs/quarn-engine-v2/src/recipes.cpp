// The recipes of derived takes and the checks made when a planned one runs.
#include "quarn_engine_v2/cover.hpp"
#include "quarn_engine_v2/derive.hpp"
#include "quarn_engine_v2/extend.hpp"
#include "quarn_engine_v2/jobs.hpp"
#include "quarn_engine_v2/repaint.hpp"

#include "quarn_engine_api/v2_jobs/recipe_check.hpp"

namespace quarn_engine_v2 {

using quarn_engine_api::v2::EngineOperationIdV2;
using quarn_engine_api::v2::EngineSeedModeV2;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

namespace source_recipe {

std::expected<request::EngineRecipeV2, std::string>
build_source_recipe(const SourceRecipeInput& input, const request::RecipeContext& context) {
    const auto* op = context.descriptor.operation(input.operation);
    if (!op)
        return std::unexpected("this engine does not declare " +
                               std::string(quarn_engine_api::v2::display(input.operation)));
    // The source take may come from another engine, whose preset this one does not know: the take
    // is made with this engine's own profile for the operation then.
    auto profile = request::chosen_profile(*op, input.profile_id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    Object o;
    o["protocolVersion"] = 2;
    o["operation"] = quarn_engine_api::v2::display(input.operation);
    o["providerId"] = context.provider_id;
    o["pluginVersion"] = context.plugin_version;
    o["descriptorHash"] = context.descriptor_hash;
    o["profileId"] = std::move(*profile);
    if (input.prompt) o["prompt"] = *input.prompt;
    if (input.lyrics) o["lyrics"] = *input.lyrics;
    Object source;
    source["role"] = "source";
    source["artifactId"] = input.artifact_id;
    o["inputs"] = Array{Value(std::move(source))};
    if (op->duration) o["targetDurationSec"] = input.target_duration_sec;
    if (input.region) {
        Object region;
        region["startSec"] = input.region->start_sec;
        region["endSec"] = input.region->end_sec;
        o["regions"] = Array{Value(std::move(region))};
    }
    if (input.advanced) o["advanced"] = *input.advanced;
    if (input.seed && op->seed == EngineSeedModeV2::Uint32)
        o["seed"] = static_cast<std::uint64_t>(*input.seed);
    return request::checked_recipe(Value(std::move(o)), context.descriptor);
}

} // namespace source_recipe

namespace cover {

using namespace quarn_contract::generation_cover;

GenerationCoverResult CoverRecipe::result_for(const GenerationCoverRequest& request) const {
    return GenerationCoverResult::for_request(request);
}

std::expected<CoverRecipe, std::string> build_cover_recipe(const GenerationCoverRequest& request,
                                                           const request::RecipeContext& context) {
    if (auto admitted = admit_cover(request); !admitted)
        return std::unexpected(admitted.error().display());
    if (const auto* op = context.descriptor.operation(EngineOperationIdV2::MusicCover)) {
        if (!op->advanced_control("strength"))
            return std::unexpected(std::string("this engine does not take a cover strength"));
        if (request.loose && !op->advanced_control("loose"))
            return std::unexpected(std::string("this engine has no New take on it mode"));
    }
    Object advanced;
    advanced["strength"] = request.strength;
    if (request.loose) advanced["loose"] = true;
    source_recipe::SourceRecipeInput input;
    input.operation = EngineOperationIdV2::MusicCover;
    input.profile_id = request.preset;
    input.artifact_id = request.source_track_id;
    input.prompt = request.prompt;
    input.lyrics = request.lyrics;
    input.seed = request.seed;
    input.target_duration_sec = request.source_duration_sec;
    input.advanced = std::move(advanced);
    auto recipe = source_recipe::build_source_recipe(input, context);
    if (!recipe) return std::unexpected(recipe.error());
    return CoverRecipe{std::move(*recipe)};
}

} // namespace cover

namespace extend {

using namespace quarn_contract::generation_extend;

GenerationExtendResult ExtendRecipe::result_for(const GenerationExtendRequest& request) const {
    return GenerationExtendResult::for_request(request, plan);
}

std::expected<ExtendRecipe, std::string>
build_extend_recipe(const GenerationExtendRequest& request, const request::RecipeContext& context) {
    auto plan = plan_extend(request);
    if (!plan) return std::unexpected(plan.error().display());
    source_recipe::SourceRecipeInput input;
    input.operation = EngineOperationIdV2::MusicExtend;
    input.profile_id = request.preset;
    input.artifact_id = request.source_track_id;
    input.prompt = request.prompt;
    input.lyrics = request.lyrics;
    input.seed = request.seed;
    input.target_duration_sec = plan->output_duration_sec;
    input.region = source_recipe::SourceRegion{request.region.start_sec, request.region.end_sec};
    auto recipe = source_recipe::build_source_recipe(input, context);
    if (!recipe) return std::unexpected(recipe.error());
    return ExtendRecipe{std::move(*recipe), *plan};
}

} // namespace extend

namespace repaint {

using namespace quarn_contract::generation_repaint;

GenerationRepaintResult RepaintRecipe::result_for(const GenerationRepaintRequest& request) const {
    return GenerationRepaintResult::for_request(request);
}

std::expected<RepaintRecipe, std::string>
build_repaint_recipe(const GenerationRepaintRequest& request,
                     const request::RecipeContext& context) {
    if (auto admitted = admit_repaint(request); !admitted)
        return std::unexpected(admitted.error().display());
    source_recipe::SourceRecipeInput input;
    input.operation = EngineOperationIdV2::MusicInpaint;
    input.profile_id = request.preset;
    input.artifact_id = request.source_track_id;
    input.prompt = request.prompt;
    input.lyrics = request.lyrics;
    input.seed = request.seed;
    input.target_duration_sec = request.source_duration_sec;
    input.region = source_recipe::SourceRegion{request.region.start_sec, request.region.end_sec};
    auto recipe = source_recipe::build_source_recipe(input, context);
    if (!recipe) return std::unexpected(recipe.error());
    return RepaintRecipe{std::move(*recipe)};
}

} // namespace repaint

namespace derive {

quarn_contract::engine::GenerateRequest DeriveJob::request() const {
    quarn_contract::engine::GenerateRequest r;
    r.prompt = recipe.prompt.value_or("");
    r.lyrics = recipe.lyrics;
    r.duration_sec =
        quarn_json::Finite::clamp(recipe.target_duration_sec.value_or(0), -1e300, 1e300);
    r.seed = recipe.seed;
    r.preset = recipe.profile_id;
    return r;
}

std::optional<std::string>
check_planned(const quarn_engine_api::v2_jobs::EngineRecipeV2& recipe, std::string_view provider_id,
              std::string_view plugin_version, std::string_view descriptor_hash,
              const quarn_engine_api::v2::EngineDescriptorV2& descriptor) {
    if (recipe.provider_id != provider_id || recipe.plugin_version != plugin_version ||
        recipe.descriptor_hash != descriptor_hash)
        return "the engine changed since this take was planned; plan it again";
    if (!descriptor.operation(recipe.operation))
        return "the running engine does not declare " +
               std::string(quarn_engine_api::v2::display(recipe.operation));
    auto problems =
        quarn_engine_api::v2_jobs::recipe_check::engine_recipe_errors_v2(recipe, descriptor);
    if (!problems.empty()) return "engine recipe rejected: " + problems.front();
    return std::nullopt;
}

std::expected<const quarn_engine_api::v2::EngineOperationV2*, jobs::EngineV2Error>
declared_operation(const quarn_engine_api::v2::EngineDescriptorV2& descriptor,
                   const quarn_engine_api::v2_jobs::EngineRecipeV2& recipe) {
    if (const auto* op = descriptor.operation(recipe.operation)) return op;
    return std::unexpected(jobs::EngineV2Error(
        "undeclared_operation", "the engine does not declare " +
                                    std::string(quarn_engine_api::v2::display(recipe.operation))));
}

} // namespace derive

} // namespace quarn_engine_v2
