#pragma once
// The evidence record of a second-generation take, which the job hands to the take sink beside
// the take's audio: the request as the recipe states it, the phase times and the evidence pairs.
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_engine_v2/jobs.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_v2::evidence {

using quarn_contract::generation_evidence::EngineGenerationEvidence;

// The compact JSON text the evidence quotes its pairs in: a whole double below 1e15 in magnitude
// as plain digits, everything else as the JSON writer writes it.
std::string json_text(const quarn_json::Value& value);

// The evidence of a stored take (the clock is read only when there is no phase window).
EngineGenerationEvidence build_evidence(std::string_view job_id, const jobs::V2JobContext& context,
                                        const std::vector<jobs::V2PhaseWindow>& windows,
                                        const std::optional<std::string>& preview,
                                        const std::function<std::uint64_t()>& clock);

} // namespace quarn_engine_v2::evidence
