#include "quarn_processors/selection.hpp"

#include <algorithm>

namespace quarn_processors::selection {

using quarn_contract::processor_evaluation::EvaluationDistribution;
using quarn_contract::processor_evaluation::ProcessorEvaluationV1;
using quarn_contract::processors::ProcessorAcknowledgement;
using quarn_contract::processors::ProcessorLegalStatus;
using quarn_contract::sdk_types::EvaluationStatus;

bool requires_acknowledgement(const std::optional<ProcessorEvaluationV1>& evaluation) {
    return evaluation && (evaluation->status != EvaluationStatus::CommercialCandidate ||
                          evaluation->distribution != EvaluationDistribution::PublicCatalog);
}

bool acknowledgement_matches(const std::optional<ProcessorEvaluationV1>& evaluation,
                             const std::string& version,
                             const std::optional<ProcessorAcknowledgement>& ack) {
    return evaluation && ack && ack->version == version &&
           ack->upstream_revision == evaluation->upstream_revision;
}

ProcessorLegalStatus legal_status_of(const std::optional<ProcessorEvaluationV1>& evaluation) {
    if (!evaluation) return ProcessorLegalStatus::Unreviewed;
    switch (evaluation->status) {
    case EvaluationStatus::CommercialCandidate:
        return ProcessorLegalStatus::CommercialCandidate;
    case EvaluationStatus::EvaluationOnly:
        return ProcessorLegalStatus::EvaluationOnly;
    case EvaluationStatus::LicenceRequired:
        return ProcessorLegalStatus::LicenceRequired;
    case EvaluationStatus::Blocked:
        return ProcessorLegalStatus::Blocked;
    }
    return ProcessorLegalStatus::Unreviewed;
}

errors::Result<void>
assert_processor_default(const std::optional<ProcessorProvider>& provider,
                         quarn_contract::sdk_types::ProcessorAnalysisCapability capability,
                         const std::optional<ProcessorAcknowledgement>& ack) {
    if (!provider || std::find(provider->capabilities.begin(), provider->capabilities.end(),
                               capability) == provider->capabilities.end())
        return std::unexpected(errors::ProcessorError::message(
            "selected processor is unavailable for this capability"));
    if (requires_acknowledgement(provider->evaluation) &&
        !acknowledgement_matches(provider->evaluation, provider->version, ack))
        return std::unexpected(errors::ProcessorError::message(
            "processor acknowledgement is required before private evaluation"));
    return {};
}

errors::Result<ProcessorAcknowledgement> provider_acknowledgement(const ProcessorProvider& provider,
                                                                  std::int64_t now) {
    if (!provider.evaluation)
        return std::unexpected(
            errors::ProcessorError::message("processor has no evaluation disclosure"));
    return ProcessorAcknowledgement{provider.version, provider.evaluation->upstream_revision, now};
}

} // namespace quarn_processors::selection

namespace quarn_processors::convert {

std::optional<quarn_contract::sdk_types::ProcessorAnalysisCapability>
capability_from_str(std::string_view text) {
    return quarn_contract::sdk_types::from_wire<
        quarn_contract::sdk_types::ProcessorAnalysisCapability>(text);
}

} // namespace quarn_processors::convert
