#pragma once
// The second-generation engine descriptor: what an engine pack declares it offers (engine family,
// models, profiles, phases and operations with their exact limits), read strictly.
//
//   auto d = quarn_engine_api::v2::parse_engine_descriptor_v2(value);      // root "descriptor"
//   auto live = quarn_engine_api::v2::parse_engine_descriptor_v2_at(v, "live");
//   if (!d) report(d.error().front());                                    // never empty
//
// The structural pass (validate_operation and the descriptor's own steps) collects every problem
// as "<path>: <text>"; only a clean document is read into EngineDescriptorV2.
#include "quarn_contract/engine_v2.hpp"
#include "quarn_contract/engine_v2/control.hpp"
#include "quarn_engine_api/json.hpp"
#include "quarn_json/value_readers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_api::v2 {

using json::Checked;
using json::ErrorList;
using quarn_contract::engine_v2::EngineCommonControlV2;
using quarn_contract::engine_v2::EngineOutputRoleV2;
using quarn_contract::engine_v2::control::EngineAdvancedControlV2;

enum class EngineOperationIdV2 : std::uint8_t {
    MusicGenerate,
    MusicCover,
    MusicExtend,
    MusicInpaint,
    MusicComplete,
    MusicAddLayer,
    MusicExtractLayer,
    AudioLoop,
};
enum class EngineInputRoleV2 : std::uint8_t { Source, Reference };
enum class EngineAudioFormatV2 : std::uint8_t { Wav, Flac, Mp3 };
enum class EngineLyricsDialectV2 : std::uint8_t { Plain, AceStructured };
enum class EngineSeedModeV2 : std::uint8_t { None, Uint32 };

} // namespace quarn_engine_api::v2

template <> struct quarn_json::EnumTags<quarn_engine_api::v2::EngineOperationIdV2> {
    static constexpr std::array<std::string_view, 8> tags{
        "music.generate", "music.cover",     "music.extend",        "music.inpaint",
        "music.complete", "music.add-layer", "music.extract-layer", "audio.loop"};
};
template <> struct quarn_json::EnumTags<quarn_engine_api::v2::EngineInputRoleV2> {
    static constexpr std::array<std::string_view, 2> tags{"source", "reference"};
};
template <> struct quarn_json::EnumTags<quarn_engine_api::v2::EngineAudioFormatV2> {
    static constexpr std::array<std::string_view, 3> tags{"wav", "flac", "mp3"};
};
template <> struct quarn_json::EnumTags<quarn_engine_api::v2::EngineLyricsDialectV2> {
    static constexpr std::array<std::string_view, 2> tags{"plain", "ace-structured"};
};
template <> struct quarn_json::EnumTags<quarn_engine_api::v2::EngineSeedModeV2> {
    static constexpr std::array<std::string_view, 2> tags{"none", "uint32"};
};

namespace quarn_engine_api::v2 {

// The wire text of an operation id or input role ("music.generate", "source").
inline std::string_view display(EngineOperationIdV2 id) {
    return quarn_json::tag_of(id);
}
inline std::string_view display(EngineInputRoleV2 role) {
    return quarn_json::tag_of(role);
}

// Protocol version 2. Written as the integer 2; read from any number equal to 2 ("expected
// protocolVersion 2" for another number, "invalid type: ..., expected f64" for another kind).
struct ProtocolVersionV2 {
    bool operator==(const ProtocolVersionV2&) const = default;
};

} // namespace quarn_engine_api::v2

template <> struct quarn_json::Codec<quarn_engine_api::v2::ProtocolVersionV2> {
    static Result<quarn_engine_api::v2::ProtocolVersionV2> read(In& in);
    static Value write(quarn_engine_api::v2::ProtocolVersionV2) { return Value(std::uint64_t{2}); }
};

namespace quarn_engine_api::v2 {

using quarn_json::field;

struct EngineOperationInputV2 {
    EngineInputRoleV2 role = EngineInputRoleV2::Source;
    bool required = false;
    std::vector<EngineAudioFormatV2> formats; // 1 to 3, no repeats
    double max_duration_sec = 0;              // 1 to 3600
    std::uint32_t max_ranges = 0;             // 0 to 8

    bool operator==(const EngineOperationInputV2&) const = default;

    static constexpr std::string_view json_name = "EngineOperationInputV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using I = EngineOperationInputV2;
        return quarn_json::Fields{field("role", &I::role), field("required", &I::required),
                                  field("formats", &I::formats),
                                  field<json::F64>("maxDurationSec", &I::max_duration_sec),
                                  field<json::DeU32>("maxRanges", &I::max_ranges)};
    }
};

// Which role an operation writes and how many files of it at most (1 to 9). Read from
// {"role", "maxCount"} (other keys refused) or [role, maxCount].
struct EngineOperationOutputV2 {
    EngineOutputRoleV2 role = EngineOutputRoleV2::Mix;
    std::uint32_t max_count = 0;

    bool operator==(const EngineOperationOutputV2&) const = default;

    static constexpr std::string_view json_name = "EngineOperationOutputV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            quarn_json::field("role", &EngineOperationOutputV2::role),
            quarn_json::field<json::DeU32>("maxCount", &EngineOperationOutputV2::max_count)};
    }
};

struct EnginePromptClaimV2 {
    bool required = false;
    std::uint32_t max_bytes = 0; // 1 to 16384

    bool operator==(const EnginePromptClaimV2&) const = default;

    static constexpr std::string_view json_name = "EnginePromptClaimV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("required", &EnginePromptClaimV2::required),
                                  field<json::DeU32>("maxBytes", &EnginePromptClaimV2::max_bytes)};
    }
};

struct EngineLyricsClaimV2 {
    EngineLyricsDialectV2 dialect = EngineLyricsDialectV2::Plain;
    std::uint32_t max_bytes = 0; // 1 to 32768

    bool operator==(const EngineLyricsClaimV2&) const = default;

    static constexpr std::string_view json_name = "EngineLyricsClaimV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("dialect", &EngineLyricsClaimV2::dialect),
                                  field<json::DeU32>("maxBytes", &EngineLyricsClaimV2::max_bytes)};
    }
};

// 1 <= minSec <= maxSec <= 3600.
struct EngineDurationClaimV2 {
    double min_sec = 0;
    double max_sec = 0;

    bool operator==(const EngineDurationClaimV2&) const = default;

    static constexpr std::string_view json_name = "EngineDurationClaimV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field<json::F64>("minSec", &EngineDurationClaimV2::min_sec),
                                  field<json::F64>("maxSec", &EngineDurationClaimV2::max_sec)};
    }
};

struct EngineAdapterClaimV2 {
    std::vector<std::string> families; // 1 to 8 distinct identifiers
    std::uint32_t max_active = 0;      // 1 to 4

    bool operator==(const EngineAdapterClaimV2&) const = default;

    static constexpr std::string_view json_name = "EngineAdapterClaimV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("families", &EngineAdapterClaimV2::families),
            field<json::DeU32>("maxActive", &EngineAdapterClaimV2::max_active)};
    }
};

// One declared operation. Absent claims are written as null, so a written declaration passes
// validate_operation unchanged.
struct EngineOperationV2 {
    EngineOperationIdV2 id = EngineOperationIdV2::MusicGenerate;
    std::vector<EngineOperationInputV2> inputs;
    std::optional<EnginePromptClaimV2> prompt;
    std::optional<EngineLyricsClaimV2> lyrics;
    std::optional<EngineDurationClaimV2> duration;
    std::vector<EngineOperationOutputV2> outputs;
    std::vector<EngineCommonControlV2> common_controls;
    std::vector<EngineAdvancedControlV2> advanced_controls;
    std::vector<std::string> profile_ids;
    std::optional<EngineAdapterClaimV2> adapters;
    EngineSeedModeV2 seed = EngineSeedModeV2::None;
    bool cancellation = false;

    bool operator==(const EngineOperationV2&) const = default;

    // The declared input of that role, if any.
    const EngineOperationInputV2* input(EngineInputRoleV2 role) const;
    // The declared output of that role, if any.
    const EngineOperationOutputV2* output(EngineOutputRoleV2 role) const;
    // The declared advanced control with that identifier, if any.
    const EngineAdvancedControlV2* advanced_control(std::string_view control_id) const;

    static constexpr std::string_view json_name = "EngineOperationV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using O = EngineOperationV2;
        return quarn_json::Fields{field("id", &O::id),
                                  field("inputs", &O::inputs),
                                  field("prompt", &O::prompt).null_when_absent(),
                                  field("lyrics", &O::lyrics).null_when_absent(),
                                  field("duration", &O::duration).null_when_absent(),
                                  field("outputs", &O::outputs),
                                  field("commonControls", &O::common_controls),
                                  field("advancedControls", &O::advanced_controls),
                                  field("profileIds", &O::profile_ids),
                                  field("adapters", &O::adapters).null_when_absent(),
                                  field("seed", &O::seed),
                                  field("cancellation", &O::cancellation)};
    }
};

struct EngineModelV2 {
    std::string id;       // bounded identifier, at most 128 bytes
    std::string revision; // bounded identifier, at most 128 bytes

    bool operator==(const EngineModelV2&) const = default;

    static constexpr std::string_view json_name = "EngineModelV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &EngineModelV2::id),
                                  field("revision", &EngineModelV2::revision)};
    }
};

struct EngineProfileV2 {
    std::string id;       // bounded identifier, at most 64 bytes
    std::string label;    // bounded plain text, at most 128 bytes
    std::string model_id; // a declared model

    bool operator==(const EngineProfileV2&) const = default;

    static constexpr std::string_view json_name = "EngineProfileV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &EngineProfileV2::id),
                                  field("label", &EngineProfileV2::label),
                                  field("modelId", &EngineProfileV2::model_id)};
    }
};

struct EngineDescriptorV2 {
    ProtocolVersionV2 protocol_version;
    std::string engine_family;
    std::vector<EngineModelV2> models;         // 1 to 64
    std::vector<EngineProfileV2> profiles;     // 1 to 32
    std::vector<std::string> phases;           // 1 to 16
    std::vector<EngineOperationV2> operations; // 1 to 16

    bool operator==(const EngineDescriptorV2&) const = default;

    // The first declared operation with that identifier, if any.
    const EngineOperationV2* operation(EngineOperationIdV2 id) const;
    // True when "audio.loop" is declared.
    bool loop_mode() const;

    static constexpr std::string_view json_name = "EngineDescriptorV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using D = EngineDescriptorV2;
        return quarn_json::Fields{field("protocolVersion", &D::protocol_version),
                                  field("engineFamily", &D::engine_family),
                                  field("models", &D::models),
                                  field("profiles", &D::profiles),
                                  field("phases", &D::phases),
                                  field("operations", &D::operations)};
    }
};

// True for a string of 1..max bytes that begins with an ASCII letter or digit and continues with
// ASCII letters, digits, ".", "-" and "_". nullptr stands for an absent value.
bool valid_id(const quarn_json::Value* value, std::size_t max);

// The typed pass: the messages of the structural pass when there are any; otherwise the value
// read as T, a reader failure becoming the one message "{path}: {reader message}".
template <class T>
Checked<T> typed(const quarn_json::Value& value, std::string_view path, ErrorList errors) {
    if (!errors.empty()) return std::unexpected(std::move(errors));
    auto r = quarn_json::value_readers::read<T>(value);
    if (!r) return std::unexpected(ErrorList{std::string(path) + ": " + r.error().message});
    return std::move(*r);
}

// The structural check of one declared operation at `path`, against the descriptor's declared
// profile ids. Appends its messages; never stops the caller.
void validate_operation(const quarn_json::Value& operation, std::string_view path,
                        std::span<const std::string> declared_profile_ids, ErrorList& errors);

// The descriptor, or its messages (never empty). Root path "descriptor".
Checked<EngineDescriptorV2> parse_engine_descriptor_v2(const quarn_json::Value& value);
Checked<EngineDescriptorV2> parse_engine_descriptor_v2_at(const quarn_json::Value& value,
                                                          std::string_view root);

} // namespace quarn_engine_api::v2

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineOperationInputV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineOperationOutputV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EnginePromptClaimV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineLyricsClaimV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineDurationClaimV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineAdapterClaimV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineOperationV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineModelV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineProfileV2);
QUARN_JSON_EXTERN_RECORD(quarn_engine_api::v2::EngineDescriptorV2);
