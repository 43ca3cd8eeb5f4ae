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
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &GenerationEngineIdentity::id),
            field("version", &GenerationEngineIdentity::version).null_when_absent()};
    }
};

// What happened while one take was generated: the job, the request as submitted and as sent,
// the times, the phases and the trace of events, the synthesis body as sent and the engine. The
// saving host turns it into the track's generation record.
struct EngineGenerationEvidence {
    std::string job_id;
    engine::GenerateRequest request;
    std::uint64_t started_at = 0; // ms since the Unix epoch
    std::uint64_t finished_at = 0;
    std::vector<generation_record::GenerationPhaseTiming> phases;
    std::vector<generation_record::GenerationTraceEvent> trace;
    std::string resolved_synth_text;
    quarn_json::Object effective_request;
    GenerationEngineIdentity engine;

    bool operator==(const EngineGenerationEvidence&) const = default;

    static constexpr std::string_view json_name = "EngineGenerationEvidence";
    template <class = void> static constexpr auto json_fields() {
        using E = EngineGenerationEvidence;
        return quarn_json::Fields{field("jobId", &E::job_id),
                                  field("request", &E::request),
                                  field("startedAt", &E::started_at),
                                  field("finishedAt", &E::finished_at),
                                  field("phases", &E::phases),
                                  field("trace", &E::trace),
                                  field("resolvedSynthText", &E::resolved_synth_text),
                                  field("effectiveRequest", &E::effective_request),
                                  field("engine", &E::engine)};
    }
};

} // namespace quarn_contract::generation_evidence
