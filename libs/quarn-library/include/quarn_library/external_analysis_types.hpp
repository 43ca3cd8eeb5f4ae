#pragma once
// The analysis result a sibling application hands in for a library track, as it is read from the
// received JSON text: the tool that made it, its headline values, the analysis document (kept as
// the exact text that was sent) and an optional readable report. Also the record kept for every
// accepted result, the record of an applied tempo and key, and the one error of everything that
// handles these results.
#include "quarn_library/error.hpp"

#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_library::external_analysis_types {

using quarn_json::field;

// The exact JSON text of a value as it stands in the input, from its first character to its
// last: spacing, key order, number forms and escapes inside it are kept. (From a parsed value,
// its compact text.) Read only: the document is stored beside the record, never re-encoded.
struct RawJsonText {
    static quarn_json::Result<std::string> read(quarn_json::In& in);
};

// A double written as a floating-point JSON number: shortest digits, a whole value keeping ".0",
// a non-finite one null. Read from any JSON number.
struct FloatNumber {
    static quarn_json::Result<double> read(quarn_json::In& in) {
        return quarn_json::Codec<double>::read(in);
    }
    static quarn_json::Value write(double v) { return quarn_json::Value(v); }
};

// The analysis tool that produced a result.
struct ToolRef {
    std::string id;
    std::string version;

    static constexpr std::string_view json_name = "ToolRef";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &ToolRef::id), field("version", &ToolRef::version)};
    }
};

// The analysis document: its schema name and its data, as the exact text that was sent.
struct AnalysisPayload {
    std::string schema;
    std::string data; // any JSON value's text, null included

    static constexpr std::string_view json_name = "AnalysisPayload";
    static constexpr quarn_json::LongArray json_long_array =
        quarn_json::LongArray::TrailingCharacters;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("schema", &AnalysisPayload::schema),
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
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field<FloatNumber>("lufsIntegrated", &AnalysisSummary::lufs_integrated),
            field<FloatNumber>("truePeakDbtp", &AnalysisSummary::true_peak_dbtp),
            field<FloatNumber>("lra", &AnalysisSummary::lra),
            field<FloatNumber>("bpm", &AnalysisSummary::bpm),
            field("key", &AnalysisSummary::key),
            field("clipping", &AnalysisSummary::clipping)};
    }
};

struct AnalysisReport {
    std::string markdown;

    static constexpr std::string_view json_name = "AnalysisReport";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("markdown", &AnalysisReport::markdown)};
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
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("v", &AnalysisResult::v),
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

// Only "v", to look at the version before anything else is read; absent and null both absent.
struct VersionProbe {
    quarn_json::Value v; // null when absent

    static constexpr std::string_view json_name = "VersionProbe";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("v", &VersionProbe::v).defaulted()};
    }
};

// What is kept for every accepted result. The analysis document lies in its own file beside it.
struct ExternalAnalysisRecord {
    std::string record_id; // same shape as a track id
    std::string track_id;
    double received_at = 0; // whole milliseconds since the Unix epoch
    std::string handoff_id;
    std::optional<std::string> correlation_id;
    std::string sent_at;
    std::optional<std::string> source_sha256;
    ToolRef tool;
    AnalysisSummary summary;
    std::string analysis_schema;
    std::uint64_t data_bytes = 0;
    std::optional<std::string> report_markdown;

    static constexpr std::string_view json_name = "ExternalAnalysisRecord";
    template <class = void> static constexpr auto json_fields() {
        using R = ExternalAnalysisRecord;
        return quarn_json::Fields{field("recordId", &R::record_id),
                                  field("trackId", &R::track_id),
                                  field<FloatNumber>("receivedAt", &R::received_at),
                                  field("handoffId", &R::handoff_id),
                                  field("correlationId", &R::correlation_id).null_when_absent(),
                                  field("sentAt", &R::sent_at),
                                  field("sourceSha256", &R::source_sha256).null_when_absent(),
                                  field("tool", &R::tool),
                                  field("summary", &R::summary),
                                  field("analysisSchema", &R::analysis_schema),
                                  field("dataBytes", &R::data_bytes),
                                  field("reportMarkdown", &R::report_markdown).null_when_absent()};
    }
};

// The user's choice of one record's tempo and key. Unlike the summary, an absent value is written
// as null.
struct AppliedBpmKey {
    std::string record_id;
    std::optional<double> bpm;
    std::optional<std::string> key;
    double applied_at = 0; // whole milliseconds since the Unix epoch

    static constexpr std::string_view json_name = "AppliedBpmKey";
    template <class = void> static constexpr auto json_fields() {
        using A = AppliedBpmKey;
        return quarn_json::Fields{field("recordId", &A::record_id),
                                  field<FloatNumber>("bpm", &A::bpm).null_when_absent(),
                                  field("key", &A::key).null_when_absent(),
                                  field<FloatNumber>("appliedAt", &A::applied_at)};
    }
};

// A record with the bytes of its data file, as the store reads them.
struct StoredAnalysis {
    ExternalAnalysisRecord record;
    std::string data;
};

// The error of every external-analysis operation. Its code is what channel and verb replies and
// log events carry.
class ExternalAnalysisError {
public:
    enum class Kind : std::uint8_t { Gone, Invalid, UnsupportedVersion, Storage };

    static ExternalAnalysisError gone(std::string_view message);
    static ExternalAnalysisError invalid(std::string message);
    static ExternalAnalysisError unsupported_version(std::uint64_t version);
    static ExternalAnalysisError storage(error::IoError error);
    // A storage failure (so that the blocking pool's "background task failed" becomes one).
    explicit ExternalAnalysisError(error::IoError error)
        : kind_(Kind::Storage), io_(std::move(error)) {}

    Kind kind() const noexcept { return kind_; }
    std::uint64_t version() const noexcept { return version_; }
    // The input/output error a storage failure keeps (not shown in its text).
    const error::IoError& io() const noexcept { return io_; }
    // The message; "analysis.result version <v> is not supported"; or, for every storage
    // failure, "external analysis storage failed".
    std::string display() const;
    // "not_found", "bad_request", "api_version_unsupported" or "io".
    std::string_view code() const noexcept;

private:
    explicit ExternalAnalysisError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string message_;
    std::uint64_t version_ = 0;
    error::IoError io_;
};

inline constexpr std::string_view kTrackGone = "Quarn no longer has this track";
inline constexpr std::string_view kResultNotFound = "analysis result not found";

inline ExternalAnalysisError gone(std::string_view message) {
    return ExternalAnalysisError::gone(message);
}
inline std::string_view code(const ExternalAnalysisError& error) {
    return error.code();
}

template <class T> using Outcome = std::expected<T, ExternalAnalysisError>;

} // namespace quarn_library::external_analysis_types

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::external_analysis_types::ToolRef);
QUARN_JSON_EXTERN_RECORD(quarn_library::external_analysis_types::AnalysisSummary);
QUARN_JSON_EXTERN_RECORD(quarn_library::external_analysis_types::AnalysisReport);
QUARN_JSON_EXTERN_RECORD(quarn_library::external_analysis_types::ExternalAnalysisRecord);
QUARN_JSON_EXTERN_RECORD(quarn_library::external_analysis_types::AppliedBpmKey);
