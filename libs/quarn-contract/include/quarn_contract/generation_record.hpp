#pragma once
// The provenance record of one generated take ("generation.json" in the take's track folder) and
// the renderer's detail view of one library track.
//
// Every time, duration, amplitude and resolved recipe number is a Finite: the reader requires a
// number there, so a record holding NaN or an infinity would be written (as null) but never read
// back, and the take would silently lose its provenance. Code that builds a record from measured
// values decides with Finite::make / clamp / saturate what a non-finite measurement becomes.
#include "quarn_contract/engine_info/advanced_value.hpp"
#include "quarn_contract/library.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_contract::generation_record {

using quarn_json::field;
using quarn_json::Finite;
using quarn_json::Object;
using quarn_json::Value;

enum class GenerationPhaseName : std::uint8_t { Lm, Synth, Finishing };

enum class GenerationTraceEventName : std::uint8_t {
    Started,
    PhaseStarted,
    PhaseFinished,
    AudioValidated,
};

// Where a track's provenance stands in its detail view.
enum class TrackProvenance : std::uint8_t { Recorded, Legacy, Imported };

} // namespace quarn_contract::generation_record

template <> struct quarn_json::EnumTags<quarn_contract::generation_record::GenerationPhaseName> {
    static constexpr std::array<std::string_view, 3> tags{"lm", "synth", "finishing"};
};
template <>
struct quarn_json::EnumTags<quarn_contract::generation_record::GenerationTraceEventName> {
    static constexpr std::array<std::string_view, 4> tags{"started", "phase_started",
                                                          "phase_finished", "audio_validated"};
};
template <> struct quarn_json::EnumTags<quarn_contract::generation_record::TrackProvenance> {
    static constexpr std::array<std::string_view, 3> tags{"recorded", "legacy", "imported"};
};

namespace quarn_contract::generation_record {

// The record's phase and event names. Read from a parsed value like any enumeration; read from
// text, a name that is neither a string nor an object, and an object form without exactly one
// member, give "expected value", as the stored documents have always been refused.
template <class E> struct RecordTag {
    static quarn_json::Result<E> read(quarn_json::In& in);
    static Value write(E e) { return quarn_json::Codec<E>::write(e); }
};

// Engine pack that ran the job. "pluginVersion" may be missing from the object but its place in
// the array form must be filled.
struct GenerationEngineRef {
    std::string plugin_id;
    std::optional<std::string> plugin_version; // written as null when absent

    bool operator==(const GenerationEngineRef&) const = default;

    static constexpr std::string_view json_name = "GenerationEngineRef";
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationEngineRef;
        return quarn_json::Fields{
            field("pluginId", &R::plugin_id),
            field("pluginVersion", &R::plugin_version).null_when_absent().required_in_array()};
    }
};

struct GenerationPhaseTiming {
    GenerationPhaseName phase = GenerationPhaseName::Synth;
    Finite started_at; // ms since the Unix epoch
    Finite finished_at;
    Finite duration_ms; // finished_at - started_at as the driver wrote it; not checked
    std::optional<std::string> engine_job_id;

    bool operator==(const GenerationPhaseTiming&) const = default;

    static constexpr std::string_view json_name = "GenerationPhaseTiming";
    template <class = void> static constexpr auto json_fields() {
        using T = GenerationPhaseTiming;
        return quarn_json::Fields{
            field<RecordTag<GenerationPhaseName>>("phase", &T::phase),
            field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
            field("durationMs", &T::duration_ms), field("engineJobId", &T::engine_job_id)};
    }
};

struct GenerationTraceEvent {
    Finite at; // ms since the Unix epoch
    GenerationTraceEventName event = GenerationTraceEventName::Started;
    std::optional<GenerationPhaseName> phase;
    std::optional<std::string> engine_job_id;

    bool operator==(const GenerationTraceEvent&) const = default;

    static constexpr std::string_view json_name = "GenerationTraceEvent";
    template <class = void> static constexpr auto json_fields() {
        using E = GenerationTraceEvent;
        return quarn_json::Fields{field("at", &E::at),
                                  field<RecordTag<GenerationTraceEventName>>("event", &E::event),
                                  field<RecordTag<GenerationPhaseName>>("phase", &E::phase),
                                  field("engineJobId", &E::engine_job_id)};
    }
};

// A boolean, a number or a text, with no tag (read and written as an advanced value is).
struct ResolvedRecipeValue {
    engine_info::ScalarValue value;

    bool operator==(const ResolvedRecipeValue&) const = default;
};

inline constexpr std::string_view kResolvedRecipeValueMismatch =
    "data did not match any variant of untagged enum ResolvedRecipeValue";

// The settings the engine resolved for one recipe, in document order. Read from an object whose
// repeated names keep their first place and last value; names are free and may be none.
struct ResolvedGenerationRecipe {
    std::vector<std::pair<std::string, ResolvedRecipeValue>> settings;

    bool operator==(const ResolvedGenerationRecipe&) const = default;
};

struct GenerationResultRef {
    std::string status; // the track library writes "done"
    std::string track_id;
    std::string format; // the track library writes "wav"

    bool operator==(const GenerationResultRef&) const = default;

    static constexpr std::string_view json_name = "GenerationResultRef";
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationResultRef;
        return quarn_json::Fields{field("status", &R::status), field("trackId", &R::track_id),
                                  field("format", &R::format)};
    }
};

// Level summary of the saved audio, from the take's waveform analysis.
struct GenerationAnalysisSummary {
    std::optional<std::string> source_sha256;
    Finite peak_amplitude; // linear, 1.0 is full scale
    Finite rms_amplitude;
    std::uint64_t clipped_samples = 0;
    media::AudibleBounds audible;

    bool operator==(const GenerationAnalysisSummary&) const = default;

    static constexpr std::string_view json_name = "GenerationAnalysisSummary";
    template <class = void> static constexpr auto json_fields() {
        using S = GenerationAnalysisSummary;
        return quarn_json::Fields{
            field("sourceSha256", &S::source_sha256), field("peakAmplitude", &S::peak_amplitude),
            field("rmsAmplitude", &S::rms_amplitude), field("clippedSamples", &S::clipped_samples),
            field("audible", &S::audible)};
    }
};

// The saved audio file.
struct GenerationOutput {
    std::string codec; // the track library writes "wav"
    std::uint64_t size_bytes = 0;
    media::WavFacts audio;
    std::optional<GenerationAnalysisSummary> analysis;

    bool operator==(const GenerationOutput&) const = default;

    static constexpr std::string_view json_name = "GenerationOutput";
    template <class = void> static constexpr auto json_fields() {
        using O = GenerationOutput;
        return quarn_json::Fields{field("codec", &O::codec), field("sizeBytes", &O::size_bytes),
                                  field("audio", &O::audio), field("analysis", &O::analysis)};
    }
};

struct GenerationRecordV1 {
    std::uint8_t schema = 1; // kept as read; the track library accepts only 1
    std::string job_id;
    Value request; // as the engine driver recorded it, null included
    Finite started_at;
    Finite finished_at;
    GenerationEngineRef engine;
    std::vector<GenerationPhaseTiming> phases;
    std::vector<GenerationTraceEvent> trace;
    std::vector<ResolvedGenerationRecipe> resolved_recipes;
    GenerationResultRef result;
    GenerationOutput output;

    bool operator==(const GenerationRecordV1&) const = default;

    static constexpr std::string_view json_name = "GenerationRecordV1";
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationRecordV1;
        return quarn_json::Fields{field("schema", &R::schema),
                                  field("jobId", &R::job_id),
                                  field("request", &R::request),
                                  field("startedAt", &R::started_at),
                                  field("finishedAt", &R::finished_at),
                                  field("engine", &R::engine),
                                  field("phases", &R::phases),
                                  field("trace", &R::trace),
                                  field("resolvedRecipes", &R::resolved_recipes),
                                  field("result", &R::result),
                                  field("output", &R::output)};
    }
};

// Reads "generation.json": one JSON value, white space around it allowed; errors end with
// " at line L column C".
quarn_json::Result<GenerationRecordV1> read_generation_record(std::string_view text);

// "recorded" with a record; else "imported" when the tags hold "imported" exactly; else "legacy".
TrackProvenance track_provenance(bool has_generation, std::span<const std::string> tags);

// The renderer's detail of one track, reply of "library:detail"; only written. It embeds the
// library row, the waveform analysis and the processor results and jobs whole, each written by
// its own record's rules.
struct TrackDetail {
    library::LibraryTrack track;
    TrackProvenance provenance = TrackProvenance::Legacy;
    std::optional<GenerationRecordV1> generation;
    std::optional<media::AudioAnalysis> analysis;
    std::optional<std::string> analysis_error;
    std::optional<std::vector<processors::ProcessorResultRecord>> processor_results;
    std::optional<std::vector<processors::ProcessorJobView>> processor_jobs;

    static constexpr std::string_view json_name = "TrackDetail";
    template <class = void> static constexpr auto json_fields() {
        using D = TrackDetail;
        return quarn_json::Fields{field("track", &D::track),
                                  field("provenance", &D::provenance),
                                  field("generation", &D::generation),
                                  field("analysis", &D::analysis),
                                  field("analysisError", &D::analysis_error),
                                  field("processorResults", &D::processor_results),
                                  field("processorJobs", &D::processor_jobs)};
    }
};

} // namespace quarn_contract::generation_record

template <> struct quarn_json::Codec<quarn_contract::generation_record::ResolvedGenerationRecipe> {
    static Result<quarn_contract::generation_record::ResolvedGenerationRecipe> read(In& in);
    static Value write(const quarn_contract::generation_record::ResolvedGenerationRecipe& r);
};

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationEngineRef);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationPhaseTiming);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationTraceEvent);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationResultRef);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationAnalysisSummary);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationOutput);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_record::GenerationRecordV1);
