#include "quarn_engine_ace/evidence.hpp"

namespace quarn_engine_ace::evidence {

namespace {
std::optional<std::string> present(std::optional<std::string> id) {
    if (id && id->empty()) return std::nullopt;
    return id;
}
} // namespace

void GenerationPhaseRecorder::start(GenerationPhaseName phase, std::int64_t at,
                                    std::optional<std::string> engine_job_id) {
    engine_job_id = present(std::move(engine_job_id));
    GenerationTraceEvent e;
    e.at = quarn_json::Finite::or_zero(static_cast<double>(at));
    e.event = GenerationTraceEventName::PhaseStarted;
    e.phase = phase;
    e.engine_job_id = engine_job_id;
    trace_.push_back(std::move(e));
    current_ = Open{phase, at, std::move(engine_job_id)};
}

void GenerationPhaseRecorder::set_engine_job_id(std::string id) {
    if (current_) current_->engine_job_id = present(std::move(id));
}

void GenerationPhaseRecorder::finish(std::int64_t at) {
    if (!current_) return;
    Open open = std::move(*current_);
    current_.reset();
    GenerationPhaseTiming t;
    t.phase = open.phase;
    t.started_at = quarn_json::Finite::or_zero(static_cast<double>(open.started_at));
    t.finished_at = quarn_json::Finite::or_zero(static_cast<double>(at));
    t.duration_ms = quarn_json::Finite::or_zero(static_cast<double>(at - open.started_at));
    t.engine_job_id = open.engine_job_id;
    phases_.push_back(t);
    GenerationTraceEvent e;
    e.at = t.finished_at;
    e.event = GenerationTraceEventName::PhaseFinished;
    e.phase = open.phase;
    e.engine_job_id = std::move(open.engine_job_id);
    trace_.push_back(std::move(e));
}

} // namespace quarn_engine_ace::evidence
