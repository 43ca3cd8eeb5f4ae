#pragma once
// A provider as the host resolves it, and a track's audio as a job needs it.
#include "quarn_contract/processor_evaluation.hpp"
#include "quarn_contract/processors.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_processors::selection {

struct ProcessorProvider {
    std::string id;
    std::string version;
    std::optional<std::string> name;
    // In declaration order; not deduplicated.
    std::vector<quarn_contract::sdk_types::ProcessorAnalysisCapability> capabilities;
    std::optional<quarn_contract::processor_evaluation::ProcessorEvaluationV1> evaluation;
    std::optional<quarn_contract::processors::ProcessorLegalStatus> legal_status;

    bool operator==(const ProcessorProvider&) const = default;
};

} // namespace quarn_processors::selection

namespace quarn_processors::benchmark {

struct ProcessorInput {
    std::string track_id;
    std::string audio_path;
    std::string format; // only "wav", in any letter case, can be analysed

    bool operator==(const ProcessorInput&) const = default;
};

// True when there is an input and its format, lower-cased, is exactly "wav".
bool is_wav(const std::optional<ProcessorInput>& input);

} // namespace quarn_processors::benchmark
