#pragma once
// Second-generation engine job states: one output a finished job reports.
#include "quarn_contract/engine_v2.hpp"
#include "quarn_json/codec.hpp"

#include <string>

namespace quarn_engine_api::v2_jobs {

using quarn_contract::engine_v2::EngineOutputRoleV2;

// Read from [role, path] or {"role", "path"} (other keys refused, as protocol readers do).
struct EngineJobOutputV2 {
    EngineOutputRoleV2 role = EngineOutputRoleV2::Mix;
    std::string path; // as the engine reports it

    bool operator==(const EngineJobOutputV2&) const = default;

    static constexpr std::string_view json_name = "EngineJobOutputV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_fields() {
        return std::tuple{quarn_json::field("role", &EngineJobOutputV2::role),
                          quarn_json::field("path", &EngineJobOutputV2::path)};
    }
};

} // namespace quarn_engine_api::v2_jobs
