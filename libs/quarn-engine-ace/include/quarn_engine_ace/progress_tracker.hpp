#pragma once
// The latest value of each kind of progress a job's log produced, shown in the job's state as
// "generationProgress".
#include "quarn_contract/engine.hpp"
#include "quarn_engine_ace/ace_log.hpp"
#include "quarn_engine_ace/progress.hpp"

#include <map>
#include <optional>

namespace quarn_engine_ace::progress_tracker {

using progress::GenerationProgress;

struct StepState {
    std::uint32_t step = 0;
    std::uint32_t total = 0;
    double t = 0;
    bool operator==(const StepState&) const = default;
};

struct GenerationProgressDigest {
    std::optional<progress::GenPhase> phase;
    std::optional<progress::GenPlan> plan;
    std::optional<std::uint64_t> codes;
    std::optional<StepState> step;
    std::optional<std::uint64_t> latent_frames;
    std::map<progress::MetricName, double> metrics;

    void apply(const GenerationProgress& item);
    bool is_empty() const;
    quarn_json::Value to_json() const;
};

class ProgressTracker {
public:
    ace_log::AceLogParser parser;
    GenerationProgressDigest digest;

    // Puts the digest into the state's extra members as "generationProgress" (in place when the
    // member exists); nothing while the digest is empty.
    void decorate(quarn_contract::engine::JobState& state) const;
};

} // namespace quarn_engine_ace::progress_tracker
