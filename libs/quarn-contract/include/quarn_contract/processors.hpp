#pragma once
// How the analysis processors describe their work: job views, the tagged result value and the
// stored result record, acknowledgements, provider views and details, the settings view, the
// facts detected for a track, and the benchmark records. Readers skip keys they do not name, so
// a stored job (the view's keys plus the store's own) reads as a view.
#include "quarn_contract/processor_evaluation.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quarn_contract::processors {

enum class ProcessorJobStatus : std::uint8_t { Queued, Running, Done, Error, Cancelled };
enum class ProcessorLegalStatus : std::uint8_t {
    CommercialCandidate,
    EvaluationOnly,
    LicenceRequired,
    Blocked,
    Unreviewed,
};
enum class ProcessorRuntime : std::uint8_t { NativeSidecar, BuiltIn };

} // namespace quarn_contract::processors

template <> struct quarn_json::EnumTags<quarn_contract::processors::ProcessorJobStatus> {
    static constexpr std::array<std::string_view, 5> tags{"queued", "running", "done", "error",
                                                          "cancelled"};
};
template <> struct quarn_json::EnumTags<quarn_contract::processors::ProcessorLegalStatus> {
    static constexpr std::array<std::string_view, 5> tags{
        "commercial-candidate", "evaluation-only", "licence-required", "blocked", "unreviewed"};
};
template <> struct quarn_json::EnumTags<quarn_contract::processors::ProcessorRuntime> {
    static constexpr std::array<std::string_view, 2> tags{"native-sidecar", "built-in"};
};

namespace quarn_contract::processors {

using quarn_contract::processor_evaluation::ProcessorEvaluationV1;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::KeyDetectionValueV1;
using quarn_contract::sdk_types::KeyMode;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_json::field;
using quarn_json::Finite;

struct ProcessorJobView {
    std::string id;
    std::string track_id;
    std::vector<ProcessorAnalysisCapability> capabilities;
    std::string plugin_id;
    std::string plugin_version;
    ProcessorJobStatus status = ProcessorJobStatus::Queued;
    std::uint32_t attempts = 0;
    Finite progress;
    std::optional<ProcessorErrorV1> error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> benchmark_id;

    bool operator==(const ProcessorJobView&) const = default;
    static constexpr std::string_view json_name = "ProcessorJobView";
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using J = ProcessorJobView;
        return quarn_json::Fields{field("id", &J::id),
                                  field("trackId", &J::track_id),
                                  field("capabilities", &J::capabilities),
                                  field("pluginId", &J::plugin_id),
                                  field("pluginVersion", &J::plugin_version),
                                  field("status", &J::status),
                                  field("attempts", &J::attempts),
                                  field("progress", &J::progress),
                                  field("error", &J::error),
                                  field("createdAt", &J::created_at),
                                  field("updatedAt", &J::updated_at),
                                  field("benchmarkId", &J::benchmark_id)};
    }
};

// One detection result, tagged by its capability: {"capability": tag, "value": the value}.
struct ProcessorResultValue {
    std::variant<BpmDetectionValueV1, KeyDetectionValueV1> value;

    ProcessorAnalysisCapability capability() const {
        return value.index() == 0 ? ProcessorAnalysisCapability::BpmDetect
                                  : ProcessorAnalysisCapability::KeyDetect;
    }
    bool operator==(const ProcessorResultValue&) const = default;
};

// One stored result: one flat object, the record's keys followed by "capability" and "value".
struct ProcessorResultRecord {
    std::string track_id;
    std::string plugin_id;
    std::string plugin_version;
    std::uint8_t result_schema = 0;
    std::string source_sha256;
    std::string config_hash;
    std::int64_t computed_at = 0;
    Finite compute_ms;
    ProcessorResultValue result;

    bool operator==(const ProcessorResultRecord&) const = default;
};

struct ProcessorAcknowledgement {
    std::string version;
    std::string upstream_revision;
    std::int64_t acknowledged_at = 0;

    bool operator==(const ProcessorAcknowledgement&) const = default;
    static constexpr std::string_view json_name = "ProcessorAcknowledgement";
    template <class = void> static constexpr auto json_fields() {
        using A = ProcessorAcknowledgement;
        return quarn_json::Fields{field("version", &A::version),
                                  field("upstreamRevision", &A::upstream_revision),
                                  field("acknowledgedAt", &A::acknowledged_at)};
    }
};

// Written only.
struct ProcessorProviderView {
    std::string id;
    std::string name;
    std::string version;
    std::vector<ProcessorAnalysisCapability> capabilities;
    ProcessorRuntime runtime = ProcessorRuntime::NativeSidecar;
    ProcessorLegalStatus legal_status = ProcessorLegalStatus::Unreviewed;
    bool requires_acknowledgement = false;
    bool acknowledged = false;

    bool operator==(const ProcessorProviderView&) const = default;
    static constexpr std::string_view json_name = "ProcessorProviderView";
    template <class = void> static constexpr auto json_fields() {
        using P = ProcessorProviderView;
        return quarn_json::Fields{field("id", &P::id),
                                  field("name", &P::name),
                                  field("version", &P::version),
                                  field("capabilities", &P::capabilities),
                                  field("runtime", &P::runtime),
                                  field("legalStatus", &P::legal_status),
                                  field("requiresAcknowledgement", &P::requires_acknowledgement),
                                  field("acknowledged", &P::acknowledged)};
    }
};

// Written only: the view's eight keys, then the disclosure.
struct ProcessorProviderDetail {
    ProcessorProviderView view;
    std::string code_license;
    std::string author;
    std::optional<std::string> author_url;
    std::optional<ProcessorEvaluationV1> evaluation;

    bool operator==(const ProcessorProviderDetail&) const = default;
};

// The default provider per capability, written in capability order.
using DefaultProviders = std::map<ProcessorAnalysisCapability, std::string>;

// Written only.
struct ProcessorSettings {
    DefaultProviders defaults;
    std::vector<ProcessorProviderView> providers;
    std::map<std::string, ProcessorAcknowledgement> acknowledgements; // by provider id

    bool operator==(const ProcessorSettings&) const = default;
    static constexpr std::string_view json_name = "ProcessorSettings";
    template <class = void> static constexpr auto json_fields() {
        using S = ProcessorSettings;
        return quarn_json::Fields{field("defaults", &S::defaults),
                                  field("providers", &S::providers),
                                  field("acknowledgements", &S::acknowledgements)};
    }
};

// Written only; absent members are left out.
struct DetectedTrackFacts {
    std::optional<double> bpm;
    std::optional<CanonicalKeyPitchClass> key_pitch_class;
    std::optional<KeyMode> key_mode;

    bool operator==(const DetectedTrackFacts&) const = default;
    static constexpr std::string_view json_name = "DetectedTrackFacts";
    template <class = void> static constexpr auto json_fields() {
        using D = DetectedTrackFacts;
        return quarn_json::Fields{field("bpm", &D::bpm),
                                  field("keyPitchClass", &D::key_pitch_class),
                                  field("keyMode", &D::key_mode)};
    }
};

// The tempo and key of a track from its stored results: for each capability with a non-empty
// default provider, that provider's result with the greatest "computedAt" (the first listed among
// equals). Nothing when neither capability yields a result.
std::optional<DetectedTrackFacts>
detected_track_facts(std::span<const ProcessorResultRecord> results,
                     const DefaultProviders& defaults);

// ---- Benchmarks ------------------------------------------------------------------------------

struct ProcessorBenchmarkProvider {
    std::string id;
    std::string name;
    std::string version;
    std::vector<ProcessorAnalysisCapability> capabilities;
    ProcessorLegalStatus legal_status = ProcessorLegalStatus::Unreviewed;

    bool operator==(const ProcessorBenchmarkProvider&) const = default;
    static constexpr std::string_view json_name = "ProcessorBenchmarkProvider";
    template <class = void> static constexpr auto json_fields() {
        using P = ProcessorBenchmarkProvider;
        return quarn_json::Fields{
            field("id", &P::id), field("name", &P::name), field("version", &P::version),
            field("capabilities", &P::capabilities), field("legalStatus", &P::legal_status)};
    }
};

struct ProcessorBenchmarkRun {
    std::string id;
    std::string track_id;
    std::string source_sha256;
    std::vector<ProcessorBenchmarkProvider> providers;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const ProcessorBenchmarkRun&) const = default;
    static constexpr std::string_view json_name = "ProcessorBenchmarkRun";
    template <class = void> static constexpr auto json_fields() {
        using R = ProcessorBenchmarkRun;
        return quarn_json::Fields{field("id", &R::id),
                                  field("trackId", &R::track_id),
                                  field("sourceSha256", &R::source_sha256),
                                  field("providers", &R::providers),
                                  field("createdAt", &R::created_at),
                                  field("updatedAt", &R::updated_at)};
    }
};

// Written only: the result record's keys, then "peakMemoryBytes" (null when unknown).
struct ProcessorBenchmarkResult {
    ProcessorResultRecord record;
    std::optional<std::uint64_t> peak_memory_bytes;

    bool operator==(const ProcessorBenchmarkResult&) const = default;
};

// Written only: the run's keys, then "jobs" and "results".
struct ProcessorBenchmarkView {
    ProcessorBenchmarkRun run;
    std::vector<ProcessorJobView> jobs;
    std::vector<ProcessorBenchmarkResult> results;

    bool operator==(const ProcessorBenchmarkView&) const = default;
};

} // namespace quarn_contract::processors

// The records whose keys share one object with another record's (flattened) have readers and
// writers of their own.
template <> struct quarn_json::Codec<quarn_contract::processors::ProcessorResultValue> {
    // An object; "value" may come before "capability" and is then read once the tag is known;
    // other keys are skipped.
    static Result<quarn_contract::processors::ProcessorResultValue> read(In& in);
    static Value write(const quarn_contract::processors::ProcessorResultValue& v);
};

template <> struct quarn_json::Codec<quarn_contract::processors::ProcessorResultRecord> {
    // The record's keys are read as they come; "capability" and "value" are set aside and read
    // after the record's missing keys have been checked; other keys are skipped.
    static Result<quarn_contract::processors::ProcessorResultRecord> read(In& in);
    static Value write(const quarn_contract::processors::ProcessorResultRecord& r);
};

template <> struct quarn_json::Codec<quarn_contract::processors::ProcessorProviderDetail> {
    static Value write(const quarn_contract::processors::ProcessorProviderDetail& d);
};

template <> struct quarn_json::Codec<quarn_contract::processors::ProcessorBenchmarkResult> {
    static Value write(const quarn_contract::processors::ProcessorBenchmarkResult& r);
};

template <> struct quarn_json::Codec<quarn_contract::processors::ProcessorBenchmarkView> {
    static Value write(const quarn_contract::processors::ProcessorBenchmarkView& v);
};

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::processors::ProcessorAcknowledgement);
QUARN_JSON_EXTERN_RECORD(quarn_contract::processors::ProcessorSettings);
QUARN_JSON_EXTERN_RECORD(quarn_contract::processors::ProcessorBenchmarkProvider);
QUARN_JSON_EXTERN_RECORD(quarn_contract::processors::ProcessorBenchmarkRun);
