#pragma once
// The analysis result a sibling application hands in for a library track, as it is read from the
// received JSON text: the tool that made it, its headline values, the analysis document (kept as
// the exact text that was sent) and an optional readable report.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quarn_library::external_analysis_types {

using quarn_json::field;

// The exact JSON text of a value as it stands in the input, from its first character to its
// last: spacing, key order, number forms and escapes inside it are kept. (From a parsed value,
// its compact text.) Read only: the document is stored beside the record, never re-encoded.
struct RawJsonText {
    static quarn_json::Result<std::string> read(quarn_json::In& in);
};

// The analysis tool that produced a result.
struct ToolRef {
    std::string id;
    std::string version;

    static constexpr std::string_view json_name = "ToolRef";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    static constexpr auto json_fields() {
        return std::tuple{field("id", &ToolRef::id), field("version", &ToolRef::version)};
    }
};

// The analysis document: its schema name and its data, as the exact text that was sent.
struct AnalysisPayload {
    std::string schema;
    std::string data; // any JSON value's text, null included

    static constexpr std::string_view json_name = "AnalysisPayload";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    static constexpr auto json_fields() {
        return std::tuple{field("schema", &AnalysisPayload::schema),
                          field<RawJsonText>("data", &AnalysisPayload::data)};
    }
};

// Headline values of an analysis; every member may be absent (the default summary has none).
struct AnalysisSummary {
    std::optional<double> lufs_integrated;
    std::optional<double> true_peak_dbtp;
    std::optional<double> lra;
    std::optional<double> bpm;
    std::optional<std::string> key;
    std::optional<bool> clipping;

    static constexpr std::string_view json_name = "AnalysisSummary";
    static constexpr auto json_fields() {
        return std::tuple{field("lufsIntegrated", &AnalysisSummary::lufs_integrated),
                          field("truePeakDbtp", &AnalysisSummary::true_peak_dbtp),
                          field("lra", &AnalysisSummary::lra),
                          field("bpm", &AnalysisSummary::bpm),
                          field("key", &AnalysisSummary::key),
                          field("clipping", &AnalysisSummary::clipping)};
    }
};

struct AnalysisReport {
    std::string markdown;

    static constexpr std::string_view json_name = "AnalysisReport";
    static constexpr auto json_fields() {
        return std::tuple{field("markdown", &AnalysisReport::markdown)};
    }
};

// The hand-off as sent. A missing "summary" is the default summary, but null there is refused;
// "report" null reads as absent. The version is read as any non-negative integer: which versions
// are supported is the parser's decision.
struct AnalysisResult {
    std::uint64_t v = 0;
    std::string handoff_id;
    std::optional<std::string> correlation_id;
    std::string sent_at; // as the sender wrote it
    std::string ref;
    std::optional<std::string> source_sha256;
    ToolRef tool;
    AnalysisSummary summary;
    AnalysisPayload analysis;
    std::optional<AnalysisReport> report;

    static constexpr std::string_view json_name = "AnalysisResult";
    static constexpr auto json_fields() {
        return std::tuple{field("v", &AnalysisResult::v),
                          field("handoffId", &AnalysisResult::handoff_id),
                          field("correlationId", &AnalysisResult::correlation_id),
                          field("sentAt", &AnalysisResult::sent_at),
                          field("ref", &AnalysisResult::ref),
                          field("sourceSha256", &AnalysisResult::source_sha256),
                          field("tool", &AnalysisResult::tool),
                          field("summary", &AnalysisResult::summary).defaulted(),
                          field("analysis", &AnalysisResult::analysis),
                          field("report", &AnalysisResult::report)};
    }
};

} // namespace quarn_library::external_analysis_types
