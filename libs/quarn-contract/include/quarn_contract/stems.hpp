#pragma once
// How stem separation is shown and stored: stem job views (also the view part of a stored stem
// job), the views of finished stem sets and their files with the levels and facts measured on
// each stem, the stem settings, the installed separators, the answers that bundle them, and the
// built-in facts of the separation models.
#include "quarn_contract/model_license.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_contract::stems {

enum class StemJobStatus : std::uint8_t { Queued, Running, Done, Error, Cancelled };

} // namespace quarn_contract::stems

template <> struct quarn_json::EnumTags<quarn_contract::stems::StemJobStatus> {
    static constexpr std::array<std::string_view, 5> tags{"queued", "running", "done", "error",
                                                          "cancelled"};
};

namespace quarn_contract::stems {

using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::KeyMode;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::sdk_types::StemRole;
using quarn_json::field;
using quarn_json::Finite;

inline constexpr auto kStrictArrays = quarn_json::ShortArray::DefaultsOnly;

// Read back from the stem store, whose job objects also carry "providerVersion" and
// "sourceSha256" (skipped here: the store reads them itself).
struct StemJobView {
    std::string id;
    std::string track_id;
    std::string provider_id;
    std::string provider_name;
    StemBackend backend = StemBackend::Auto;
    StemJobStatus status = StemJobStatus::Queued;
    Finite progress;
    std::optional<std::string> stage;
    std::optional<std::string> running_on;
    std::optional<std::string> notice;
    std::optional<std::string> error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const StemJobView&) const = default;
    static constexpr std::string_view json_name = "StemJobView";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        using J = StemJobView;
        return quarn_json::Fields{field("id", &J::id),
                                  field("trackId", &J::track_id),
                                  field("providerId", &J::provider_id),
                                  field("providerName", &J::provider_name),
                                  field("backend", &J::backend),
                                  field("status", &J::status),
                                  field("progress", &J::progress),
                                  field("stage", &J::stage),
                                  field("runningOn", &J::running_on),
                                  field("notice", &J::notice),
                                  field("error", &J::error),
                                  field("createdAt", &J::created_at),
                                  field("updatedAt", &J::updated_at)};
    }
};

// The peak outline of one stem; read from an object or from the array [min, max].
struct StemPeaks {
    std::vector<Finite> min;
    std::vector<Finite> max;

    bool operator==(const StemPeaks&) const = default;
    static constexpr std::string_view json_name = "StemPeaks";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("min", &StemPeaks::min), field("max", &StemPeaks::max)};
    }
};

struct StemMeasuredBpm {
    Finite value;
    std::optional<Finite> confidence;

    bool operator==(const StemMeasuredBpm&) const = default;
    static constexpr std::string_view json_name = "StemMeasuredBpm";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("value", &StemMeasuredBpm::value),
            field("confidence", &StemMeasuredBpm::confidence).null_when_absent()};
    }
};

struct StemMeasuredKey {
    CanonicalKeyPitchClass pitch_class = CanonicalKeyPitchClass::C;
    KeyMode mode = KeyMode::Major;
    std::optional<Finite> confidence;

    bool operator==(const StemMeasuredKey&) const = default;
    static constexpr std::string_view json_name = "StemMeasuredKey";
    static constexpr auto json_short_array = kStrictArrays;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("pitchClass", &StemMeasuredKey::pitch_class),
            field("mode", &StemMeasuredKey::mode),
            field("confidence", &StemMeasuredKey::confidence).null_when_absent()};
    }
};

// Either part may be missing, also at the end of the array form; nothing measured is {}.
struct StemMeasuredFacts {
    std::optional<StemMeasuredBpm> bpm;
    std::optional<StemMeasuredKey> key;

    bool operator==(const StemMeasuredFacts&) const = default;
    static constexpr std::string_view json_name = "StemMeasuredFacts";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("bpm", &StemMeasuredFacts::bpm),
                                  field("key", &StemMeasuredFacts::key)};
    }
};

// ---- Written only ----------------------------------------------------------------------------

struct StemFileView {
    StemRole role = StemRole::Vocals;
    double peak_db = 0;
    double rms_db = 0;
    double duration_sec = 0;
    std::uint64_t bytes = 0;
    StemPeaks peaks;
    bool silent = false;
    StemMeasuredFacts measured;

    bool operator==(const StemFileView&) const = default;
    static constexpr std::string_view json_name = "StemFileView";
    template <class = void> static constexpr auto json_fields() {
        using F = StemFileView;
        return quarn_json::Fields{
            field("role", &F::role),     field("peakDb", &F::peak_db),
            field("rmsDb", &F::rms_db),  field("durationSec", &F::duration_sec),
            field("bytes", &F::bytes),   field("peaks", &F::peaks),
            field("silent", &F::silent), field("measured", &F::measured)};
    }
};

struct StemSetView {
    std::string id;
    std::int64_t created_at = 0;
    std::string provider_id;
    std::string provider_name;
    std::string provider_version;
    std::string model;
    std::string model_label;
    std::string backend; // as recorded in the set: free text
    std::optional<std::string> notice;
    double compute_ms = 0;
    double residual_db = 0;
    std::vector<StemFileView> stems;

    bool operator==(const StemSetView&) const = default;
    static constexpr std::string_view json_name = "StemSetView";
    template <class = void> static constexpr auto json_fields() {
        using S = StemSetView;
        return quarn_json::Fields{field("id", &S::id),
                                  field("createdAt", &S::created_at),
                                  field("providerId", &S::provider_id),
                                  field("providerName", &S::provider_name),
                                  field("providerVersion", &S::provider_version),
                                  field("model", &S::model),
                                  field("modelLabel", &S::model_label),
                                  field("backend", &S::backend),
                                  field("notice", &S::notice),
                                  field("computeMs", &S::compute_ms),
                                  field("residualDb", &S::residual_db),
                                  field("stems", &S::stems)};
    }
};

struct StemSettings {
    std::optional<std::string> default_provider;
    StemBackend backend = StemBackend::Auto;

    bool operator==(const StemSettings&) const = default;
    static constexpr std::string_view json_name = "StemSettings";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("defaultProvider", &StemSettings::default_provider),
                                  field("backend", &StemSettings::backend)};
    }
};

struct StemProviderLicense {
    std::string code;
    std::optional<std::string> model;

    bool operator==(const StemProviderLicense&) const = default;
    static constexpr std::string_view json_name = "StemProviderLicense";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &StemProviderLicense::code),
                                  field("model", &StemProviderLicense::model)};
    }
};

// The licence facts of a separator pack: its declared code licence, and the SPDX identifiers of
// its model licence notices joined with ", " (none without notices).
StemProviderLicense
stem_provider_license(std::string code, std::span<const model_license::ModelLicenseNotice> notices);

// A separator as listed before it has answered its health probe keeps these defaults.
struct StemProviderView {
    std::string id;
    std::string name;
    std::string version;
    std::string model = "unknown";
    std::string label = "Starting";
    std::string description = "The separator is starting or did not respond.";
    std::vector<std::string> stems; // role wire names as the provider reported them
    bool ready = false;
    std::optional<StemProviderLicense> license;

    bool operator==(const StemProviderView&) const = default;
    static constexpr std::string_view json_name = "StemProviderView";
    template <class = void> static constexpr auto json_fields() {
        using P = StemProviderView;
        return quarn_json::Fields{
            field("id", &P::id),           field("name", &P::name),
            field("version", &P::version), field("model", &P::model),
            field("label", &P::label),     field("description", &P::description),
            field("stems", &P::stems),     field("ready", &P::ready),
            field("license", &P::license)};
    }
};

struct StemsSnapshot {
    StemSettings settings;
    std::vector<StemProviderView> providers;

    bool operator==(const StemsSnapshot&) const = default;
    static constexpr std::string_view json_name = "StemsSnapshot";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("settings", &StemsSnapshot::settings),
                                  field("providers", &StemsSnapshot::providers)};
    }
};

struct TrackStemsView {
    std::vector<StemSetView> sets;
    std::optional<StemJobView> job;

    bool operator==(const TrackStemsView&) const = default;
    static constexpr std::string_view json_name = "TrackStemsView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("sets", &TrackStemsView::sets),
                                  field("job", &TrackStemsView::job)};
    }
};

// ---- Separation models -----------------------------------------------------------------------

struct StemModelFacts {
    std::string label;
    std::string description;

    bool operator==(const StemModelFacts&) const = default;
};

// The label and description of a separation model: the built-in row for "htdemucs",
// "htdemucs_ft" and "htdemucs_6s" (exact match), else the identifier itself as the label and
// "Stem separation model." as the description.
StemModelFacts stem_model_facts(std::string_view model);

} // namespace quarn_contract::stems

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::stems::StemJobView);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stems::StemPeaks);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stems::StemMeasuredBpm);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stems::StemMeasuredKey);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stems::StemMeasuredFacts);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stems::TrackStemsView);
