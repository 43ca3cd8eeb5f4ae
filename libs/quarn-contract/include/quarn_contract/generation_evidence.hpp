#pragma once
// The engine that produced a take, as the engine generation evidence saved with the take
// carries it under "engine".
#include "quarn_json/codec.hpp"

#include <optional>
#include <string>

namespace quarn_contract::generation_evidence {

using quarn_json::field;

struct GenerationEngineIdentity {
    std::string id;
    std::optional<std::string> version; // written as null when absent

    bool operator==(const GenerationEngineIdentity&) const = default;

    // Where no engine can be named: "unknown" without a version.
    static GenerationEngineIdentity unknown() { return {"unknown", std::nullopt}; }

    static constexpr std::string_view json_name = "GenerationEngineIdentity";
    static constexpr auto json_fields() {
        return std::tuple{field("id", &GenerationEngineIdentity::id),
                          field("version", &GenerationEngineIdentity::version).null_when_absent()};
    }
};

} // namespace quarn_contract::generation_evidence
