#pragma once
// A provider as the host resolves it, and a track's audio as a job needs it.
#include "quarn_contract/processor_evaluation.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_processors/errors.hpp"

#include <cstdint>
#include <string_view>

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

// A provider needs the user's acknowledgement when it discloses an evaluation that is not a
// commercial candidate on the public catalogue.
bool requires_acknowledgement(
    const std::optional<quarn_contract::processor_evaluation::ProcessorEvaluationV1>& evaluation);

// The acknowledgement is for this version and upstream revision of the provider; a provider
// without an evaluation is never acknowledged.
bool acknowledgement_matches(
    const std::optional<quarn_contract::processor_evaluation::ProcessorEvaluationV1>& evaluation,
    const std::string& version,
    const std::optional<quarn_contract::processors::ProcessorAcknowledgement>& ack);

// The legal status a provider shows: its evaluation's status, or "unreviewed" without one.
quarn_contract::processors::ProcessorLegalStatus legal_status_of(
    const std::optional<quarn_contract::processor_evaluation::ProcessorEvaluationV1>& evaluation);

// Whether the provider may become the default of the capability.
errors::Result<void> assert_processor_default(
    const std::optional<ProcessorProvider>& provider,
    quarn_contract::sdk_types::ProcessorAnalysisCapability capability,
    const std::optional<quarn_contract::processors::ProcessorAcknowledgement>& ack);

// What acknowledging the provider now records.
errors::Result<quarn_contract::processors::ProcessorAcknowledgement>
provider_acknowledgement(const ProcessorProvider& provider, std::int64_t now);

} // namespace quarn_processors::selection

namespace quarn_processors::convert {

// The capability whose wire name is exactly the text.
std::optional<quarn_contract::sdk_types::ProcessorAnalysisCapability>
capability_from_str(std::string_view text);

} // namespace quarn_processors::convert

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
