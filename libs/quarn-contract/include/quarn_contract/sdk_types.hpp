#pragma once
// The values of processor protocol version 1 (tempo and key detection values, the processor
// error), the vocabularies they use (pitch classes, key modes, analysis capabilities), the stem
// roles and compute back-ends of stem separation, and the verdict of a processor evaluation.
// The readers check form only; the range rules that admit a plug-in's reply are the processor
// host's.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_contract::sdk_types {

enum class CanonicalKeyPitchClass : std::uint8_t {
    C,
    CSharp,
    D,
    DSharp,
    E,
    F,
    FSharp,
    G,
    GSharp,
    A,
    ASharp,
    B
};
enum class KeyMode : std::uint8_t { Major, Minor };
enum class ProcessorAnalysisCapability : std::uint8_t { BpmDetect, KeyDetect };
enum class StemRole : std::uint8_t { Vocals, Drums, Bass, Other, Guitar, Piano };
enum class StemBackend : std::uint8_t { Auto, Gpu, Cpu };
enum class EvaluationStatus : std::uint8_t {
    CommercialCandidate,
    EvaluationOnly,
    LicenceRequired,
    Blocked
};

} // namespace quarn_contract::sdk_types

template <> struct quarn_json::EnumTags<quarn_contract::sdk_types::CanonicalKeyPitchClass> {
    static constexpr std::array<std::string_view, 12> tags{"C",  "C#", "D",  "D#", "E",  "F",
                                                           "F#", "G",  "G#", "A",  "A#", "B"};
};
template <> struct quarn_json::EnumTags<quarn_contract::sdk_types::KeyMode> {
    static constexpr std::array<std::string_view, 2> tags{"major", "minor"};
};
template <> struct quarn_json::EnumTags<quarn_contract::sdk_types::ProcessorAnalysisCapability> {
    static constexpr std::array<std::string_view, 2> tags{"bpm-detect", "key-detect"};
};
template <> struct quarn_json::EnumTags<quarn_contract::sdk_types::StemRole> {
    static constexpr std::array<std::string_view, 6> tags{
        "stem.vocals", "stem.drums", "stem.bass", "stem.other", "stem.guitar", "stem.piano"};
};
template <> struct quarn_json::EnumTags<quarn_contract::sdk_types::StemBackend> {
    static constexpr std::array<std::string_view, 3> tags{"auto", "gpu", "cpu"};
};
template <> struct quarn_json::EnumTags<quarn_contract::sdk_types::EvaluationStatus> {
    static constexpr std::array<std::string_view, 4> tags{"commercial-candidate", "evaluation-only",
                                                          "licence-required", "blocked"};
};

namespace quarn_contract::sdk_types {

using quarn_json::field;
using quarn_json::Finite;

// ProcessorAnalysisCapability::from_wire and StemRole::from_wire: the member whose wire name is
// exactly `text` (no trimming, no case folding), or none.
template <quarn_json::TaggedEnum E> std::optional<E> from_wire(std::string_view text) {
    return quarn_json::from_tag<E>(text);
}

// The role's member name as messages show it: "Vocals" … "Piano".
std::string_view display_name(StemRole role);

// The roles of a stem provider's stem names, which come without the "stem." prefix: each name
// is prefixed and looked up, names that give no role are dropped, repeats are kept.
std::vector<StemRole> stem_roles_from_names(std::span<const std::string> names);

// de_js_u8: any JSON number that is integral and from 0 through 255 once taken as a double (so
// 1, 1.0 and 1e0 are 1); otherwise "expected an integer from 0 through 255, got <x>".
quarn_json::Result<std::uint8_t> de_js_u8(quarn_json::In& in);

struct JsU8Codec {
    static quarn_json::Result<std::uint8_t> read(quarn_json::In& in) { return de_js_u8(in); }
    static quarn_json::Value write(std::uint8_t v) { return quarn_json::Value(std::uint64_t{v}); }
};

// Optional members of these records must still be given (null) in the array form.
inline constexpr auto kStrictArrays = quarn_json::ShortArray::DefaultsOnly;

struct BpmAlternativeV1 {
    Finite bpm;
    std::optional<Finite> confidence;

    bool operator==(const BpmAlternativeV1&) const = default;
    static constexpr std::string_view json_name = "BpmAlternativeV1";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("bpm", &BpmAlternativeV1::bpm),
            field("confidence", &BpmAlternativeV1::confidence).null_when_absent()};
    }
};

struct BpmDetectionValueV1 {
    std::uint8_t schema_version = 1;
    Finite bpm;
    std::optional<Finite> confidence;
    std::vector<BpmAlternativeV1> alternatives;

    bool operator==(const BpmDetectionValueV1&) const = default;
    static constexpr std::string_view json_name = "BpmDetectionValueV1";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field<JsU8Codec>("schemaVersion", &BpmDetectionValueV1::schema_version),
            field("bpm", &BpmDetectionValueV1::bpm),
            field("confidence", &BpmDetectionValueV1::confidence).null_when_absent(),
            field("alternatives", &BpmDetectionValueV1::alternatives)};
    }
};

struct KeyAlternativeV1 {
    CanonicalKeyPitchClass pitch_class = CanonicalKeyPitchClass::C;
    KeyMode mode = KeyMode::Major;
    std::optional<Finite> confidence;

    bool operator==(const KeyAlternativeV1&) const = default;
    static constexpr std::string_view json_name = "KeyAlternativeV1";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("pitchClass", &KeyAlternativeV1::pitch_class),
            field("mode", &KeyAlternativeV1::mode),
            field("confidence", &KeyAlternativeV1::confidence).null_when_absent()};
    }
};

struct KeyDetectionValueV1 {
    std::uint8_t schema_version = 1;
    CanonicalKeyPitchClass pitch_class = CanonicalKeyPitchClass::C;
    KeyMode mode = KeyMode::Major;
    std::optional<Finite> confidence;
    std::vector<KeyAlternativeV1> alternatives;

    bool operator==(const KeyDetectionValueV1&) const = default;
    static constexpr std::string_view json_name = "KeyDetectionValueV1";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field<JsU8Codec>("schemaVersion", &KeyDetectionValueV1::schema_version),
            field("pitchClass", &KeyDetectionValueV1::pitch_class),
            field("mode", &KeyDetectionValueV1::mode),
            field("confidence", &KeyDetectionValueV1::confidence).null_when_absent(),
            field("alternatives", &KeyDetectionValueV1::alternatives)};
    }
};

struct ProcessorErrorV1 {
    std::string code;
    std::string message;
    bool retryable = false;

    bool operator==(const ProcessorErrorV1&) const = default;
    static constexpr std::string_view json_name = "ProcessorErrorV1";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &ProcessorErrorV1::code),
                                  field("message", &ProcessorErrorV1::message),
                                  field("retryable", &ProcessorErrorV1::retryable)};
    }
};

} // namespace quarn_contract::sdk_types

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::sdk_types::BpmAlternativeV1);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sdk_types::BpmDetectionValueV1);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sdk_types::KeyAlternativeV1);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sdk_types::KeyDetectionValueV1);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sdk_types::ProcessorErrorV1);
