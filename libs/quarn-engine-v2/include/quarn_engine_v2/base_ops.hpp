#pragma once
// Base-model operations ("music.complete", "music.add-layer", "music.extract-layer"): shown only
// when the pack declares a base model that is present, and never run by this driver.
#include "quarn_engine_api/v2.hpp"
#include "quarn_sdk/manifest.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quarn_engine_v2::base_ops {

struct BaseModelDecl {
    std::string profile_id;
    std::string file; // relative to the installed version folder
};

// The refusal of a base-model operation: "<id> is not supported yet: Quarn cannot run
// base-model operations"; none for every other operation.
std::optional<std::string> admit_base_op(quarn_engine_api::v2::EngineOperationIdV2 id);
bool is_base_op(quarn_engine_api::v2::EngineOperationIdV2 id);

// The manifest's "baseModel" ({"profileId", "file"} or [profileId, file]) when readable and its
// file is a plain relative path; otherwise none, silently.
std::optional<BaseModelDecl> base_model_decl(const quarn_sdk::manifest::PluginManifest& manifest);
// The declared profile exists and the declared file is a regular file (a link to one counts).
bool base_model_present(const quarn_engine_api::v2::EngineDescriptorV2& descriptor,
                        const std::optional<BaseModelDecl>& decl,
                        const std::filesystem::path& version_dir);
// The descriptor without the base-model operations unless the base model is present.
quarn_engine_api::v2::EngineDescriptorV2
advertise_base_ops(const quarn_engine_api::v2::EngineDescriptorV2& descriptor,
                   const quarn_sdk::manifest::PluginManifest& manifest,
                   const std::filesystem::path& version_dir);

} // namespace quarn_engine_v2::base_ops
