#pragma once
// Planning a derived take (cover, extend, repaint of a library take): the engine it would run on
// now, the request read and admitted, the engine's declaration of the operation, the recipe, the
// result record the new track's lineage keeps and the equivalent first-generation request.
// Planning starts nothing and writes nothing; every refusal is a coded value.
#include "quarn_contract/generation_derive.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_engine_api/target.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_sdk/manifest.hpp"

#include <expected>
#include <functional>
#include <string>

namespace quarn_core::host::derive_plan {

using quarn_contract::generation_derive::DeriveAnswer;
using quarn_contract::generation_derive::DerivePlan;
using quarn_contract::generation_derive::DeriveRefusal;
using quarn_contract::generation_derive::DeriveRefusalCode;
using quarn_json::Value;

// The second-generation engine a derive would use now.
struct DeriveTarget {
    std::string plugin_id;
    std::string version;
    std::string descriptor_hash;
    quarn_sdk::manifest::PluginManifest manifest;
    quarn_engine_api::v2::EngineDescriptorV2 descriptor;
};

// A target, or why there is none; the plan functions report the refusal only after the request
// itself passed its checks.
using TargetOrRefusal = std::expected<DeriveTarget, DeriveRefusal>;

// The registry's current target with its installed manifest and signed descriptor.
TargetOrRefusal resolve_target(const quarn_engine_api::target::EngineTargetProvider& registry,
                               const quarn_engine::registry::EngineHost& engines);

// The request (a channel's first argument) planned against the target; no "jobId".
DeriveAnswer plan_cover_request(const Value& request, const TargetOrRefusal& target);
DeriveAnswer plan_extend_request(const Value& request, const TargetOrRefusal& target);
DeriveAnswer plan_repaint_request(const Value& request, const TargetOrRefusal& target);

// One of the three above (tests may plan otherwise).
using PlanFn = std::function<DeriveAnswer(const Value& request, const TargetOrRefusal& target)>;

inline constexpr std::string_view kNoEngine = "no engine installed; install an engine pack first";
inline constexpr std::string_view kNoFingerprint = "this take has no audio fingerprint yet";

} // namespace quarn_core::host::derive_plan
