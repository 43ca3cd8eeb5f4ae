#pragma once
// The phase timings and the trace of one client job, kept for the take's generation evidence.
// Times come from the caller, who reads them from the client's clock.
#include "quarn_contract/generation_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_engine_ace::evidence {

using quarn_contract::generation_record::GenerationPhaseName;
using quarn_contract::generation_record::GenerationPhaseTiming;
using quarn_contract::generation_record::GenerationTraceEvent;
using quarn_contract::generation_record::GenerationTraceEventName;

class GenerationPhaseRecorder {
public:
    struct Open {
        GenerationPhaseName phase;
        std::int64_t started_at;
        std::optional<std::string> engine_job_id;
    };

    // Appends "phase_started" and opens the phase, replacing one still open (which leaves no
    // timing). An empty engine job id counts as none.
    void start(GenerationPhaseName phase, std::int64_t at,
               std::optional<std::string> engine_job_id = std::nullopt);
    // Closes the open phase into a timing and a "phase_finished" event; nothing when none is.
    void finish(std::int64_t at);
    // Sets the engine job id of the open phase.
    void set_engine_job_id(std::string id);
    // Appends an event of the owner's.
    void push(GenerationTraceEvent event) { trace_.push_back(std::move(event)); }

    const std::vector<GenerationPhaseTiming>& phases() const noexcept { return phases_; }
    const std::vector<GenerationTraceEvent>& trace() const noexcept { return trace_; }
    const std::optional<Open>& current() const noexcept { return current_; }

private:
    std::vector<GenerationPhaseTiming> phases_;
    std::vector<GenerationTraceEvent> trace_;
    std::optional<Open> current_;
};

} // namespace quarn_engine_ace::evidence
