#include "quarn_core/host/derive_plan.hpp"

#include "quarn_contract/generation_cover.hpp"
#include "quarn_contract/generation_extend.hpp"
#include "quarn_contract/generation_repaint.hpp"
#include "quarn_engine_ace/source_synth.hpp"
#include "quarn_engine_v2/cover.hpp"
#include "quarn_engine_v2/extend.hpp"
#include "quarn_engine_v2/repaint.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::host::derive_plan {

namespace {

using quarn_engine_api::v2::EngineOperationIdV2;
using quarn_engine_v2::request::EngineRecipeV2;
using quarn_engine_v2::request::RecipeContext;

DeriveAnswer refused(DeriveRefusalCode code, std::string message) {
    return DeriveAnswer{DeriveRefusal{code, std::move(message)}};
}

// Only an absent, null or empty fingerprint stops here; any other value is left to the reader.
bool fingerprint_missing(const Value& request) {
    const auto* object = request.if_object();
    if (!object) return true;
    const auto* hash = object->if_contains("sourceSha256");
    if (!hash || hash->is_null()) return true;
    const auto* text = hash->if_string();
    return text && text->empty();
}

RecipeContext context_of(const DeriveTarget& target) {
    return RecipeContext{"engine-v2:" + target.plugin_id, target.version, target.descriptor_hash,
                         target.descriptor};
}

// The recipe, the result record and the first-generation request, or the refusal of the last two
// builders.
DeriveAnswer finish(const DeriveTarget& target, std::string operation, EngineOperationIdV2 op,
                    const EngineRecipeV2& recipe, Value result) {
    auto ace = quarn_engine_ace::source_synth::source_synth_request(recipe, target.descriptor);
    if (!ace)
        return refused(ace.error().code == "unsupported_operation"
                           ? DeriveRefusalCode::UndeclaredCapability
                           : DeriveRefusalCode::InvalidRequest,
                       ace.error().message);
    DerivePlan plan;
    plan.operation = std::move(operation);
    plan.engine_operation = std::string(quarn_json::tag_of(op));
    plan.engine_id = target.plugin_id;
    if (const auto* task = ace->if_contains("task_type"); task && task->is_string())
        plan.ace_task = std::string(task->get_string());
    plan.recipe = quarn_json::to_value(recipe);
    plan.ace_request = Value(std::move(*ace));
    plan.result = std::move(result);
    return DeriveAnswer{std::move(plan)};
}

// The steps every operation shares, in their order: the fingerprint, the strict reading, the
// operation's admission check, the target, the engine's declaration, then `build` (the recipe
// and result record of the operation).
template <class Request, class Admit, class Build>
DeriveAnswer plan_with(const Value& raw, const TargetOrRefusal& target, std::string operation,
                       EngineOperationIdV2 op, Admit admit, Build build) {
    if (fingerprint_missing(raw))
        return refused(DeriveRefusalCode::MissingParentHash, std::string(kNoFingerprint));
    auto request = quarn_json::from_value<Request>(raw);
    if (!request) return refused(DeriveRefusalCode::InvalidRequest, request.error().display());
    if (auto admitted = admit(*request); !admitted)
        return refused(DeriveRefusalCode::InvalidRequest, admitted.error().display());
    if (!target) return DeriveAnswer{target.error()};
    if (!target->descriptor.operation(op))
        return refused(DeriveRefusalCode::UndeclaredCapability,
                       target->plugin_id + " does not declare " +
                           std::string(quarn_json::tag_of(op)));
    auto built = build(*request, context_of(*target));
    if (!built) {
        // The builders' own texts: "this engine ..." names a capability the engine lacks.
        const auto code = built.error().starts_with("this engine")
                              ? DeriveRefusalCode::UndeclaredCapability
                              : DeriveRefusalCode::InvalidRequest;
        return refused(code, std::move(built.error()));
    }
    return finish(*target, std::move(operation), op, built->first, std::move(built->second));
}

using Built = std::expected<std::pair<EngineRecipeV2, Value>, std::string>;

} // namespace

TargetOrRefusal resolve_target(const quarn_engine_api::target::EngineTargetProvider& registry,
                               const quarn_engine::registry::EngineHost& engines) {
    auto current = registry.current_target();
    if (!current)
        return std::unexpected(
            DeriveRefusal{DeriveRefusalCode::UndeclaredCapability, current.error().display()});
    if (!*current)
        return std::unexpected(DeriveRefusal{DeriveRefusalCode::NoEngine, std::string(kNoEngine)});
    const auto& t = **current;
    if (t.protocol != quarn_engine::registry::kSecondGeneration)
        return std::unexpected(DeriveRefusal{DeriveRefusalCode::UndeclaredCapability,
                                             t.plugin_id + " declares no source operations"});
    auto manifest = engines.read_installed_manifest(t.plugin_id, t.version);
    if (!manifest)
        return std::unexpected(DeriveRefusal{DeriveRefusalCode::UndeclaredCapability,
                                             t.plugin_id + " has no readable manifest"});
    auto signed_ = engines.read_signed_descriptor(t.plugin_id, t.version, *manifest);
    if (!signed_)
        return std::unexpected(
            DeriveRefusal{DeriveRefusalCode::UndeclaredCapability, std::move(signed_.error())});
    return DeriveTarget{t.plugin_id, t.version, t.descriptor_hash.value_or(signed_->hash),
                        std::move(*manifest), std::move(signed_->descriptor)};
}

DeriveAnswer plan_cover_request(const Value& request, const TargetOrRefusal& target) {
    using quarn_contract::generation_cover::GenerationCoverRequest;
    return plan_with<GenerationCoverRequest>(
        request, target, "cover", EngineOperationIdV2::MusicCover,
        &quarn_contract::generation_cover::admit_cover,
        [](const GenerationCoverRequest& r, const RecipeContext& ctx) -> Built {
            auto built = quarn_engine_v2::cover::build_cover_recipe(r, ctx);
            if (!built) return std::unexpected(std::move(built.error()));
            return std::pair{built->recipe, quarn_json::to_value(built->result_for(r))};
        });
}

DeriveAnswer plan_extend_request(const Value& request, const TargetOrRefusal& target) {
    using quarn_contract::generation_extend::GenerationExtendRequest;
    return plan_with<GenerationExtendRequest>(
        request, target, "extend", EngineOperationIdV2::MusicExtend,
        &quarn_contract::generation_extend::plan_extend,
        [](const GenerationExtendRequest& r, const RecipeContext& ctx) -> Built {
            auto built = quarn_engine_v2::extend::build_extend_recipe(r, ctx);
            if (!built) return std::unexpected(std::move(built.error()));
            return std::pair{built->recipe, quarn_json::to_value(built->result_for(r))};
        });
}

DeriveAnswer plan_repaint_request(const Value& request, const TargetOrRefusal& target) {
    using quarn_contract::generation_repaint::GenerationRepaintRequest;
    return plan_with<GenerationRepaintRequest>(
        request, target, "repaint", EngineOperationIdV2::MusicInpaint,
        &quarn_contract::generation_repaint::admit_repaint,
        [](const GenerationRepaintRequest& r, const RecipeContext& ctx) -> Built {
            auto built = quarn_engine_v2::repaint::build_repaint_recipe(r, ctx);
            if (!built) return std::unexpected(std::move(built.error()));
            return std::pair{built->recipe, quarn_json::to_value(built->result_for(r))};
        });
}

} // namespace quarn_core::host::derive_plan
