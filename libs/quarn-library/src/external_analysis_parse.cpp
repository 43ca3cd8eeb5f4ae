#include "quarn_library/external_analysis_parse.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/reader.hpp"

namespace quarn_library::external_analysis_parse {

namespace {

using external_analysis_types::kTrackGone;
using external_analysis_types::VersionProbe;

constexpr std::string_view kRefPrefix = "quarn:track:";

// A JSON integer from 0 to 2^64 - 1 as written (no fraction, no exponent): the parser keeps such
// numbers as integers and everything else as doubles.
std::optional<std::uint64_t> whole_version(const quarn_json::Value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

} // namespace

Outcome<AnalysisResult> parse_analysis_result(std::string_view text) {
    auto probe = quarn_json::from_text<VersionProbe>(text);
    if (!probe)
        return std::unexpected(ExternalAnalysisError::invalid("analysis.result is not JSON: " +
                                                              probe.error().display()));
    const auto version = whole_version(probe->v);
    if (!version)
        return std::unexpected(ExternalAnalysisError::invalid("analysis.result needs a numeric v"));
    if (*version != 1) return std::unexpected(ExternalAnalysisError::unsupported_version(*version));
    auto result = quarn_json::from_text<AnalysisResult>(text);
    if (!result)
        return std::unexpected(ExternalAnalysisError::invalid("analysis.result is malformed: " +
                                                              result.error().display()));
    return std::move(*result);
}

Outcome<void> validate(std::string_view track_id, const AnalysisResult& result) {
    using quarn_contract::unicode::is_blank;
    if (result.v != 1) return std::unexpected(ExternalAnalysisError::unsupported_version(result.v));
    if (!identity::is_track_id(track_id))
        return std::unexpected(ExternalAnalysisError::gone(kTrackGone));
    if (result.ref.size() != kRefPrefix.size() + track_id.size() ||
        !result.ref.starts_with(kRefPrefix) || !result.ref.ends_with(track_id))
        return std::unexpected(ExternalAnalysisError::gone(kTrackGone));
    if (is_blank(result.handoff_id))
        return std::unexpected(ExternalAnalysisError::invalid("analysis.result needs a handoffId"));
    if (is_blank(result.analysis.schema))
        return std::unexpected(ExternalAnalysisError::invalid("analysis.schema is required"));
    if (result.analysis.data.size() > kMaxDataBytes)
        return std::unexpected(ExternalAnalysisError::invalid(
            "analysis.data is " + std::to_string(result.analysis.data.size()) +
            " bytes; the limit is 4 MiB"));
    if (result.report && result.report->markdown.size() > kMaxReportBytes)
        return std::unexpected(
            ExternalAnalysisError::invalid("report.markdown is over the 256 KiB limit"));
    return {};
}

} // namespace quarn_library::external_analysis_parse
