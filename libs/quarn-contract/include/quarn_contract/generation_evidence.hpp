#pragma once
// The engine that produced a take, and the evidence of one generated take that an engine driver
// hands to the host with the finished audio.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_json/codec.hpp"

#include <optional>
#include <string>
#include <vector>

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

// What happened while one take was generated: the request as submitted and as sent, the engine,
// the phases with their times, the trace of events and the synthesis body as sent.
struct EngineGenerationEvidence {
    engine::GenerateRequest request;
    quarn_json::Value effective_request; // a JSON object
    GenerationEngineIdentity engine;
    std::string job_id;
    quarn_json::Finite started_at; // ms since the Unix epoch
    quarn_json::Finite finished_at;
    std::vector<generation_record::GenerationPhaseTiming> phases;
    std::vector<generation_record::GenerationTraceEvent> trace;
    std::optional<std::string> resolved_synth_text;

    bool operator==(const EngineGenerationEvidence&) const = default;

    static constexpr std::string_view json_name = "EngineGenerationEvidence";
    static constexpr auto json_fields() {
        using E = EngineGenerationEvidence;
        return std::tuple{field("request", &E::request),
                          field("effectiveRequest", &E::effective_request),
                          field("engine", &E::engine),
                          field("jobId", &E::job_id),
                          field("startedAt", &E::started_at),
                          field("finishedAt", &E::finished_at),
                          field("phases", &E::phases),
                          field("trace", &E::trace),
                          field("resolvedSynthText", &E::resolved_synth_text)};
    }
};

} // namespace quarn_contract::generation_evidence
