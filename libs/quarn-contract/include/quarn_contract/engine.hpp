#pragma once
// What one generation take asks of a music engine (GenerateRequest, GenerateConfig) and what an
// engine job reports (JobState). Every record here keeps the members it does not name in `extra`
// and writes them back after its own keys, so a member added by a newer renderer, engine or
// driver survives a pass through the Core.
#include "quarn_contract/engine_info/advanced_value.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quarn_contract::engine {

using quarn_json::field;
using quarn_json::Finite;
using quarn_json::Object;
using quarn_json::Value;

// The sampler of a synthesis model.
enum class EngineSolver : std::uint8_t { Euler, Sde, Dpm3m, Stork4 };

// Where an engine job stands.
enum class JobStatus : std::uint8_t { Queued, Lm, Synth, Finishing, Done, Error };

} // namespace quarn_contract::engine

template <> struct quarn_json::EnumTags<quarn_contract::engine::EngineSolver> {
    static constexpr std::array<std::string_view, 4> tags{"euler", "sde", "dpm3m", "stork4"};
};

template <> struct quarn_json::EnumTags<quarn_contract::engine::JobStatus> {
    static constexpr std::array<std::string_view, 6> tags{"queued",    "lm",   "synth",
                                                          "finishing", "done", "error"};
};

namespace quarn_contract::engine {

// The solver's text outside JSON: its tag.
inline std::string_view display(EngineSolver solver) {
    return quarn_json::tag_of(solver);
}

// The renderer's unsigned 32-bit rule: any JSON number that is whole and within 0..4294967295
// (7.0 reads as 7); other numbers are refused with "expected an unsigned integer, got " and the
// number in plain decimal; other JSON types with the expectation "f64". Written as an integer.
struct JsU32 {
    static quarn_json::Result<std::uint32_t> read(quarn_json::In& in);
    static Value write(std::uint32_t v) { return Value(static_cast<std::uint64_t>(v)); }
};

// The seed reader of "seed" and "lmSeed": null gives absent, else JsU32.
quarn_json::Result<std::optional<std::uint32_t>> de_opt_u32(const Value& v);

// Optional engine settings; an absent field leaves the engine's own default.
struct GenerateConfig {
    std::optional<std::string> negative_prompt;
    std::optional<double> bpm;
    std::optional<std::string> keyscale;
    std::optional<double> steps;
    std::optional<double> guidance;
    std::optional<EngineSolver> solver;
    std::optional<double> temperature;
    std::optional<bool> rewrite_prompt;
    std::optional<bool> auto_lyrics;
    std::optional<std::string> lm_model;
    std::optional<std::string> synth_model;
    std::optional<std::string> time_signature;
    std::optional<double> shift;
    std::optional<std::string> adapter;
    std::optional<double> adapter_scale;
    std::optional<std::uint32_t> lm_seed;
    std::optional<engine_info::AdvancedValues> advanced;
    Object extra;

    bool operator==(const GenerateConfig&) const = default;

    static constexpr std::string_view json_name = "GenerateConfig";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using C = GenerateConfig;
        return quarn_json::Fields{
            field("negativePrompt", &C::negative_prompt),
            field("bpm", &C::bpm),
            field("keyscale", &C::keyscale),
            field("steps", &C::steps),
            field("guidance", &C::guidance),
            field("solver", &C::solver),
            field("temperature", &C::temperature),
            field("rewritePrompt", &C::rewrite_prompt),
            field("autoLyrics", &C::auto_lyrics),
            field("lmModel", &C::lm_model),
            field("synthModel", &C::synth_model),
            field("timeSignature", &C::time_signature),
            field("shift", &C::shift),
            field("adapter", &C::adapter),
            field("adapterScale", &C::adapter_scale),
            field<JsU32>("lmSeed", &C::lm_seed),
            field("advanced", &C::advanced),
        };
    }
};

// One take to generate. `duration_sec` is finite: the reader requires a number, and a
// non-finite one would be written as null.
struct GenerateRequest {
    std::string prompt;
    std::optional<std::string> lyrics;
    Finite duration_sec;
    std::optional<std::uint32_t> seed;
    std::string preset;
    std::optional<GenerateConfig> config;
    Object extra;

    bool operator==(const GenerateRequest&) const = default;

    static constexpr std::string_view json_name = "GenerateRequest";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using R = GenerateRequest;
        return quarn_json::Fields{
            field("prompt", &R::prompt),
            field("lyrics", &R::lyrics),
            field("durationSec", &R::duration_sec),
            field<JsU32>("seed", &R::seed),
            field("preset", &R::preset),
            field("config", &R::config),
        };
    }
};

struct JobResult {
    std::string track_id;
    std::string format;
    std::optional<std::string> lyrics;
    Object extra;

    bool operator==(const JobResult&) const = default;

    static constexpr std::string_view json_name = "JobResult";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &JobResult::track_id),
                                  field("format", &JobResult::format),
                                  field("lyrics", &JobResult::lyrics)};
    }
};

struct JobError {
    std::string code; // snake_case, chosen by the driver
    std::string message;
    Object extra;

    bool operator==(const JobError&) const = default;

    static constexpr std::string_view json_name = "JobError";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &JobError::code),
                                  field("message", &JobError::message)};
    }
};

// The state of a running or finished engine job. `progress` is finite (the reader requires a
// number); drivers build it from their own figures with `progress_from`.
struct JobState {
    JobStatus status = JobStatus::Queued;
    Finite progress;
    std::optional<JobResult> result;
    std::optional<JobError> error;
    Object extra;

    bool operator==(const JobState&) const = default;

    // A driver's progress figure as a finite number: finite values as they are (the record sets
    // no bound), NaN and minus infinity as 0, plus infinity as 1 (progress is a fraction).
    static Finite progress_from(double p);

    static constexpr std::string_view json_name = "JobState";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("status", &JobState::status), field("progress", &JobState::progress),
            field("result", &JobState::result), field("error", &JobState::error)};
    }
};

} // namespace quarn_contract::engine

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine::GenerateConfig);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine::GenerateRequest);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine::JobResult);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine::JobError);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine::JobState);
