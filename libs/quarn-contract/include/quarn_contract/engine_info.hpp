#pragma once
// An installed music engine as the renderer sees it: identity and running state, setting
// profiles, what one operation supports, what the running engine reports, and the rows of the
// installed-engines list. Only written, never read back.
//
// Records marked "with additional members" keep engine-specific facts in `extra`, written after
// the named keys with renderer numbers. The control vocabulary (common controls, advanced
// controls, output roles, engine_v2) and the solvers (engine) are records of other modules,
// carried whole.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_v2.hpp"
#include "quarn_contract/engine_v2/control.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::engine_info {

using quarn_json::field;
using quarn_json::Object;
using quarn_json::Unknown;
using quarn_json::Value;

// How an installed engine runs, as its pack manifest declares it. The pack format reads the word
// from manifests with its own string-only rule (quarn_sdk::manifest).
enum class EngineExecution : std::uint8_t { LocalSidecar };

enum class EngineReadiness { Running, Busy, Ready, Stopped };
enum class EngineLyricsMode { None, Plain, AceStructured };
enum class EngineProfileKind { Validated, Expert };

} // namespace quarn_contract::engine_info

template <> struct quarn_json::EnumTags<quarn_contract::engine_info::EngineExecution> {
    static constexpr std::array<std::string_view, 1> tags{"local-sidecar"};
};
template <> struct quarn_json::EnumTags<quarn_contract::engine_info::EngineReadiness> {
    static constexpr std::array<std::string_view, 4> tags{"running", "busy", "ready", "stopped"};
};
template <> struct quarn_json::EnumTags<quarn_contract::engine_info::EngineLyricsMode> {
    static constexpr std::array<std::string_view, 3> tags{"none", "plain", "ace-structured"};
};
template <> struct quarn_json::EnumTags<quarn_contract::engine_info::EngineProfileKind> {
    static constexpr std::array<std::string_view, 2> tags{"validated", "expert"};
};

namespace quarn_contract::engine_info {

using engine::EngineSolver;
using engine_v2::EngineCommonControlV2;
using engine_v2::EngineOutputRoleV2;
using engine_v2::control::EngineAdvancedControlV2;

struct ProfileRange {
    double default_value = 0;
    double min = 0;
    double max = 0;

    static constexpr std::string_view json_name = "ProfileRange";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("default", &ProfileRange::default_value),
                                  field("min", &ProfileRange::min),
                                  field("max", &ProfileRange::max)};
    }
};

// The shortest and longest take, in seconds.
struct DurationRange {
    double min_sec = 0;
    double max_sec = 0;

    static constexpr std::string_view json_name = "DurationRange";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("minSec", &DurationRange::min_sec),
                                  field("maxSec", &DurationRange::max_sec)};
    }
};

// A named setting profile; a request names it in "preset". With additional members.
struct EngineProfile {
    std::string id;
    std::string name;
    EngineProfileKind kind = EngineProfileKind::Validated;
    std::string synth_model;
    ProfileRange steps;
    ProfileRange guidance;
    double shift = 0;
    EngineSolver solver = EngineSolver::Euler;
    std::optional<bool> fixed_recipe;
    Object extra;

    static constexpr std::string_view json_name = "EngineProfile";
    static constexpr Unknown json_unknown = Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &EngineProfile::id),
                                  field("name", &EngineProfile::name),
                                  field("kind", &EngineProfile::kind),
                                  field("synthModel", &EngineProfile::synth_model),
                                  field("steps", &EngineProfile::steps),
                                  field("guidance", &EngineProfile::guidance),
                                  field("shift", &EngineProfile::shift),
                                  field("solver", &EngineProfile::solver),
                                  field("fixedRecipe", &EngineProfile::fixed_recipe)};
    }
};

// What one operation of an engine supports. With additional members; every key always written.
struct EngineCapabilities {
    std::uint8_t protocol = 1; // engine protocol generation: 1 or 2
    std::string operation;     // such as "music.generate"
    EngineLyricsMode lyrics = EngineLyricsMode::None;
    bool auto_lyrics = false;
    bool styles = false;
    bool seed = false;
    std::vector<EngineCommonControlV2> common_controls;     // in the engine's order
    std::vector<EngineAdvancedControlV2> advanced_controls; // in the engine's order
    DurationRange duration;
    bool native_tuning = false;
    std::vector<EngineOutputRoleV2> outputs;
    Object extra;

    static constexpr std::string_view json_name = "EngineCapabilities";
    static constexpr Unknown json_unknown = Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("protocol", &EngineCapabilities::protocol),
                                  field("operation", &EngineCapabilities::operation),
                                  field("lyrics", &EngineCapabilities::lyrics),
                                  field("autoLyrics", &EngineCapabilities::auto_lyrics),
                                  field("styles", &EngineCapabilities::styles),
                                  field("seed", &EngineCapabilities::seed),
                                  field("commonControls", &EngineCapabilities::common_controls),
                                  field("advancedControls", &EngineCapabilities::advanced_controls),
                                  field("duration", &EngineCapabilities::duration),
                                  field("nativeTuning", &EngineCapabilities::native_tuning),
                                  field("outputs", &EngineCapabilities::outputs)};
    }
};

// Facts the running engine reports. With additional members; every key always written.
struct EngineRuntimeInfo {
    std::string version;
    std::vector<std::string> lm_models;
    std::vector<std::string> synth_models;
    std::vector<std::string> adapters;
    std::vector<EngineSolver> solvers;
    std::string default_lm_model;
    std::string default_synth_model;
    double default_temperature = 0;
    Object extra;

    static constexpr std::string_view json_name = "EngineRuntimeInfo";
    static constexpr Unknown json_unknown = Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("version", &EngineRuntimeInfo::version),
            field("lmModels", &EngineRuntimeInfo::lm_models),
            field("synthModels", &EngineRuntimeInfo::synth_models),
            field("adapters", &EngineRuntimeInfo::adapters),
            field("solvers", &EngineRuntimeInfo::solvers),
            field("defaultLmModel", &EngineRuntimeInfo::default_lm_model),
            field("defaultSynthModel", &EngineRuntimeInfo::default_synth_model),
            field("defaultTemperature", &EngineRuntimeInfo::default_temperature)};
    }
};

// The active engine, as its driver describes it (the answer to "engine:info"). "id" is written
// as null when absent. With additional members.
struct EngineInfo {
    std::optional<std::string> id;
    bool running = false;
    std::optional<bool> starts_on_demand;
    std::vector<EngineProfile> profiles;
    std::optional<EngineCapabilities> capabilities;
    std::optional<EngineRuntimeInfo> runtime;
    std::optional<std::string> runtime_error;
    std::optional<std::string> compute_notice;
    Object extra;

    static constexpr std::string_view json_name = "EngineInfo";
    static constexpr Unknown json_unknown = Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &EngineInfo::id).null_when_absent(),
                                  field("running", &EngineInfo::running),
                                  field("startsOnDemand", &EngineInfo::starts_on_demand),
                                  field("profiles", &EngineInfo::profiles),
                                  field("capabilities", &EngineInfo::capabilities),
                                  field("runtime", &EngineInfo::runtime),
                                  field("runtimeError", &EngineInfo::runtime_error),
                                  field("computeNotice", &EngineInfo::compute_notice)};
    }
};

// One row of "engine:list". "duration" is written as null when absent.
struct InstalledEngineSummary {
    std::string id;
    std::string name;
    std::string version;
    std::uint8_t protocol = 1;
    bool running = false;
    bool selected = false;
    std::string publisher;
    std::string license;
    EngineExecution execution = EngineExecution::LocalSidecar;
    bool starts_on_demand = false;
    EngineReadiness readiness = EngineReadiness::Stopped;
    std::uint64_t install_bytes = 0;
    std::vector<std::string> models;
    std::vector<std::string> operations;
    bool styles = false;
    bool lyrics = false;
    std::optional<DurationRange> duration;

    static constexpr std::string_view json_name = "InstalledEngineSummary";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &InstalledEngineSummary::id),
            field("name", &InstalledEngineSummary::name),
            field("version", &InstalledEngineSummary::version),
            field("protocol", &InstalledEngineSummary::protocol),
            field("running", &InstalledEngineSummary::running),
            field("selected", &InstalledEngineSummary::selected),
            field("publisher", &InstalledEngineSummary::publisher),
            field("license", &InstalledEngineSummary::license),
            field("execution", &InstalledEngineSummary::execution),
            field("startsOnDemand", &InstalledEngineSummary::starts_on_demand),
            field("readiness", &InstalledEngineSummary::readiness),
            field("installBytes", &InstalledEngineSummary::install_bytes),
            field("models", &InstalledEngineSummary::models),
            field("operations", &InstalledEngineSummary::operations),
            field("styles", &InstalledEngineSummary::styles),
            field("lyrics", &InstalledEngineSummary::lyrics),
            field("duration", &InstalledEngineSummary::duration).null_when_absent()};
    }
};

} // namespace quarn_contract::engine_info

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine_info::EngineProfile);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine_info::EngineCapabilities);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine_info::EngineRuntimeInfo);
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine_info::EngineInfo);
