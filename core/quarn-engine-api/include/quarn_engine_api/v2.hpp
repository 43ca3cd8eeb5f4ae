#pragma once
// Second-generation engine descriptors: one entry of an operation's "outputs".
#include "quarn_contract/engine_v2.hpp"
#include "quarn_engine_api/json.hpp"

#include <cstdint>

namespace quarn_engine_api::v2 {

using quarn_contract::engine_v2::EngineOutputRoleV2;

// Which role an operation writes and how many files of it at most. Read from
// {"role", "maxCount"} (other keys refused) or [role, maxCount].
struct EngineOperationOutputV2 {
    EngineOutputRoleV2 role = EngineOutputRoleV2::Mix;
    std::uint32_t max_count = 0;

    bool operator==(const EngineOperationOutputV2&) const = default;

    static constexpr std::string_view json_name = "EngineOperationOutputV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_fields() {
        return std::tuple{
            quarn_json::field("role", &EngineOperationOutputV2::role),
            quarn_json::field<json::DeU32>("maxCount", &EngineOperationOutputV2::max_count)};
    }
};

} // namespace quarn_engine_api::v2
