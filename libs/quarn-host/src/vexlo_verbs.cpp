#include "quarn_core/host/vexlo_setup.hpp"

#include "quarn_library/external_analysis_library.hpp"
#include "quarn_library/external_analysis_parse.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"

namespace quarn_core::host::vexlo_verbs {

namespace {
constexpr std::string_view kPrefix = "quarn:track:";
constexpr std::string_view kTarget = "quarn_core::host::vexlo_verbs";
} // namespace

quarn_core::vexlo::Refused
from_library(const quarn_library::external_analysis_types::ExternalAnalysisError& error) {
    using Kind = quarn_library::external_analysis_types::ExternalAnalysisError::Kind;
    switch (error.kind()) {
    case Kind::Gone:
        return {"not_found", error.display()};
    case Kind::Invalid:
        return {"bad_request", error.display()};
    case Kind::UnsupportedVersion:
        return {"api_version_unsupported", error.display()};
    case Kind::Storage:
        quarn_log::error(kTarget, "vexlo analysis.result not stored: " + error.display());
        return {"resource_locked", "the result could not be stored; retry later"};
    }
    return {"resource_locked", "the result could not be stored; retry later"};
}

boost::asio::awaitable<quarn_core::vexlo::VerbOutcome>
QuarnVerbs::handle(registry::CallContext context, quarn_core::vexlo::CheckedVerb request) {
    if (context.channel != "analysis.result") co_return quarn_core::vexlo::NoHandler{};
    const std::string text = quarn_json::to_string(quarn_json::Value(request.body));
    auto result = quarn_library::external_analysis_parse::parse_analysis_result(text);
    if (!result) co_return from_library(result.error());
    const std::string sibling = context.sibling.value_or(std::string());
    const bool asked = result->correlation_id &&
                       correlations_->matches(*result->correlation_id, result->ref, sibling) &&
                       result->ref.size() > kPrefix.size() && result->ref.starts_with(kPrefix);
    if (!asked)
        co_return quarn_core::vexlo::Refused{"not_found", "Quarn did not ask for this result"};
    const std::string track_id = result->ref.substr(kPrefix.size());
    auto stored = co_await quarn_library::external_analysis_library::store_external_analysis(
        *library_, track_id, std::move(*result));
    if (!stored) co_return from_library(stored.error());
    if (bus_) {
        quarn_json::Object payload;
        payload.emplace("trackId", track_id);
        payload.emplace("recordId", stored->record_id);
        payload.emplace("tool", quarn_json::to_value(stored->tool));
        payload.emplace("summary", quarn_json::to_value(stored->summary));
        bus_->publish("vexlo:analysis-result", quarn_json::Value(std::move(payload)));
    }
    co_return quarn_core::vexlo::Accepted{"done"};
}

} // namespace quarn_core::host::vexlo_verbs
