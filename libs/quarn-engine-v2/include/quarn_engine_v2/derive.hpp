#pragma once
// A planned derived take as it runs: its recipe, the parent take's audio and the result record
// the new track's lineage keeps; and the checks made when it is about to run.
#include "quarn_contract/engine.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"
#include "quarn_json/value.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_engine_v2::jobs {
struct EngineV2Error;
}

namespace quarn_engine_v2::derive {

struct DeriveJob {
    quarn_engine_api::v2_jobs::EngineRecipeV2 recipe;
    std::filesystem::path source_audio;
    quarn_json::Value result;

    // The generate request standing for the take: prompt (or ""), lyrics, target duration (or
    // 0), seed and profile of the recipe; no config.
    quarn_contract::engine::GenerateRequest request() const;
};

// None when the planned recipe still fits the running engine; else the refusal.
std::optional<std::string>
check_planned(const quarn_engine_api::v2_jobs::EngineRecipeV2& recipe, std::string_view provider_id,
              std::string_view plugin_version, std::string_view descriptor_hash,
              const quarn_engine_api::v2::EngineDescriptorV2& descriptor);

// The descriptor's declaration of the recipe's operation, or "undeclared_operation".
std::expected<const quarn_engine_api::v2::EngineOperationV2*, jobs::EngineV2Error>
declared_operation(const quarn_engine_api::v2::EngineDescriptorV2& descriptor,
                   const quarn_engine_api::v2_jobs::EngineRecipeV2& recipe);

} // namespace quarn_engine_v2::derive
