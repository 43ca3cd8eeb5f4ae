#pragma once
// Second-generation engine jobs: the recipe the Core posts to "/v2/jobs" and the job state and
// outputs the engine answers. The strict readers and checks are in v2_jobs/recipe.hpp,
// v2_jobs/recipe_check.hpp, v2_jobs/outputs.hpp and v2_jobs/narrowing.hpp.
//
// The typed readers here (the codec tables) are the last step of the strict readers and also read
// a recipe back from its own JSON form without the strict rules (derived-take plans).
#include "quarn_contract/engine_info/advanced_value.hpp"
#include "quarn_contract/engine_v2.hpp"
#include "quarn_engine_api/json.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_engine_api::v2_jobs {

using quarn_contract::engine_info::AdvancedValues;
using quarn_contract::engine_v2::EngineOutputRoleV2;
using quarn_json::field;
using v2::EngineInputRoleV2;
using v2::EngineOperationIdV2;
using v2::ProtocolVersionV2;

// startSec < endSec, both within +-3600 seconds.
struct EngineTimeRangeV2 {
    double start_sec = 0;
    double end_sec = 0;

    bool operator==(const EngineTimeRangeV2&) const = default;

    static constexpr std::string_view json_name = "EngineTimeRangeV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field<json::F64>("startSec", &EngineTimeRangeV2::start_sec),
                                  field<json::F64>("endSec", &EngineTimeRangeV2::end_sec)};
    }
};

struct EngineRecipeInputV2 {
    EngineInputRoleV2 role = EngineInputRoleV2::Source;
    std::string artifact_id; // 1 to 128 bytes
    std::optional<EngineTimeRangeV2> range;

    bool operator==(const EngineRecipeInputV2&) const = default;

    static constexpr std::string_view json_name = "EngineRecipeInputV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using I = EngineRecipeInputV2;
        return quarn_json::Fields{field("role", &I::role), field("artifactId", &I::artifact_id),
                                  field("range", &I::range)};
    }
};

struct EngineRecipeCommonV2 {
    std::optional<std::string> negative_prompt; // 1 to 16384 bytes
    std::optional<double> bpm;                  // 1 to 1000
    std::optional<std::string> keyscale;        // 1 to 128 bytes
    std::optional<std::string> time_signature;  // 1 to 64 bytes

    bool operator==(const EngineRecipeCommonV2&) const = default;

    // The JSON names of the present members, always in the order negativePrompt, bpm, keyscale,
    // timeSignature.
    std::vector<std::string_view> present_keys() const;

    static constexpr std::string_view json_name = "EngineRecipeCommonV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using C = EngineRecipeCommonV2;
        return quarn_json::Fields{field("negativePrompt", &C::negative_prompt),
                                  field<json::F64>("bpm", &C::bpm), field("keyscale", &C::keyscale),
                                  field("timeSignature", &C::time_signature)};
    }
};

struct EngineRecipeAdapterV2 {
    std::string library_id; // 1 to 128 bytes
    double scale = 0;       // -100 to 100

    bool operator==(const EngineRecipeAdapterV2&) const = default;

    static constexpr std::string_view json_name = "EngineRecipeAdapterV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("libraryId", &EngineRecipeAdapterV2::library_id),
                                  field<json::F64>("scale", &EngineRecipeAdapterV2::scale)};
    }
};

// The complete instruction for one engine job. Copies are deep.
struct EngineRecipeV2 {
    ProtocolVersionV2 protocol_version;
    EngineOperationIdV2 operation = EngineOperationIdV2::MusicGenerate;
    std::string provider_id;     // 1 to 128 bytes
    std::string plugin_version;  // 1 to 64 bytes
    std::string descriptor_hash; // 64 lowercase hexadecimal digits
    std::string profile_id;      // 1 to 64 bytes
    std::optional<std::string> prompt;
    std::optional<std::string> lyrics;
    std::vector<EngineRecipeInputV2> inputs; // 0 to 4
    std::optional<double> target_duration_sec;
    std::optional<std::vector<EngineTimeRangeV2>> regions;
    std::optional<EngineRecipeCommonV2> common;
    std::optional<AdvancedValues> advanced; // by control id, ascending byte order
    std::optional<std::vector<EngineRecipeAdapterV2>> adapters;
    std::optional<std::uint32_t> seed;

    bool operator==(const EngineRecipeV2&) const = default;

    static constexpr std::string_view json_name = "EngineRecipeV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using R = EngineRecipeV2;
        return quarn_json::Fields{field("protocolVersion", &R::protocol_version),
                                  field("operation", &R::operation),
                                  field("providerId", &R::provider_id),
                                  field("pluginVersion", &R::plugin_version),
                                  field("descriptorHash", &R::descriptor_hash),
                                  field("profileId", &R::profile_id),
                                  field("prompt", &R::prompt),
                                  field("lyrics", &R::lyrics),
                                  field("inputs", &R::inputs),
                                  field<json::F64>("targetDurationSec", &R::target_duration_sec),
                                  field("regions", &R::regions),
                                  field("common", &R::common),
                                  field("advanced", &R::advanced),
                                  field("adapters", &R::adapters),
                                  field<json::DeU32>("seed", &R::seed)};
    }
};

enum class EngineJobStatusV2 : std::uint8_t { Queued, Running, Done, Error, Cancelled };

} // namespace quarn_engine_api::v2_jobs

template <> struct quarn_json::EnumTags<quarn_engine_api::v2_jobs::EngineJobStatusV2> {
    static constexpr std::array<std::string_view, 5> tags{"queued", "running", "done", "error",
                                                          "cancelled"};
};

namespace quarn_engine_api::v2_jobs {

struct EngineJobErrorV2 {
    std::string code;    // 1 to 64 bytes
    std::string message; // 1 to 1024 bytes

    bool operator==(const EngineJobErrorV2&) const = default;

    static constexpr std::string_view json_name = "EngineJobErrorV2";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &EngineJobErrorV2::code),
                                  field("message", &EngineJobErrorV2::message)};
    }
};

// What the engine answers for one job. `outputs` is kept unread; the outputs reader decides.
struct EngineJobStateV2 {
    ProtocolVersionV2 protocol_version;
    std::string job_id;
    EngineJobStatusV2 status = EngineJobStatusV2::Queued;
    double progress = 0; // 0 to 1; exactly 1 when done
    std::optional<std::string> phase;
    std::optional<EngineJobErrorV2> error;
    std::optional<quarn_json::Value> outputs;

    bool operator==(const EngineJobStateV2&) const = default;

    static constexpr std::string_view json_name = "EngineJobStateV2";
    template <class = void> static constexpr auto json_fields() {
        using S = EngineJobStateV2;
        return quarn_json::Fields{field("protocolVersion", &S::protocol_version),
                                  field("jobId", &S::job_id),
                                  field("status", &S::status),
                                  field<json::F64>("progress", &S::progress),
                                  field("phase", &S::phase),
                                  field("error", &S::error),
                                  field("outputs", &S::outputs)};
    }
};

// One output a finished job reports: its role and its path relative to the job's staging folder.
// Read from {"role", "path"} (other keys refused) or [role, path].
struct EngineJobOutputV2 {
    EngineOutputRoleV2 role = EngineOutputRoleV2::Mix;
    std::string path;

    bool operator==(const EngineJobOutputV2&) const = default;

    static constexpr std::string_view json_name = "EngineJobOutputV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("role", &EngineJobOutputV2::role),
                                  quarn_json::field("path", &EngineJobOutputV2::path)};
    }
};

} // namespace quarn_engine_api::v2_jobs

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineTimeRangeV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineRecipeInputV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineRecipeCommonV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineRecipeAdapterV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineRecipeV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineJobErrorV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineJobStateV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2_jobs::EngineJobOutputV2);
