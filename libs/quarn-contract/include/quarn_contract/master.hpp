#pragma once
// Mastering a library track to a loudness preset ("media:master"): the request, the settings
// used, the report and the result. The channel checks the request's values.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <string>

namespace quarn_contract::master {

enum class MasterPreset : std::uint8_t { Streaming, Club, Podcast };

} // namespace quarn_contract::master

template <> struct quarn_json::EnumTags<quarn_contract::master::MasterPreset> {
    static constexpr std::array<std::string_view, 3> tags{"streaming", "club", "podcast"};
};

namespace quarn_contract::master {

using quarn_json::field;

// Read only.
struct MasterRequest {
    std::string track_id;
    MasterPreset preset = MasterPreset::Streaming;

    bool operator==(const MasterRequest&) const = default;
    static constexpr std::string_view json_name = "MasterRequest";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &MasterRequest::track_id),
                                  field("preset", &MasterRequest::preset)};
    }
};

// Written only; loudness figures of silence are not finite and are written as null.
struct MasterSettings {
    double target_lufs = 0;
    double ceiling_dbtp = 0;

    bool operator==(const MasterSettings&) const = default;
    static constexpr std::string_view json_name = "MasterSettings";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("targetLufs", &MasterSettings::target_lufs),
                                  field("ceilingDbtp", &MasterSettings::ceiling_dbtp)};
    }
};

struct MasterReport {
    MasterSettings settings;
    double input_lufs = 0;
    double input_true_peak_dbtp = 0;
    double gain_db = 0;
    double max_reduction_db = 0;
    double output_lufs = 0;
    double output_true_peak_dbtp = 0;
    bool target_reached = false;

    bool operator==(const MasterReport&) const = default;
    static constexpr std::string_view json_name = "MasterReport";
    template <class = void> static constexpr auto json_fields() {
        using R = MasterReport;
        return quarn_json::Fields{field("settings", &R::settings),
                                  field("inputLufs", &R::input_lufs),
                                  field("inputTruePeakDbtp", &R::input_true_peak_dbtp),
                                  field("gainDb", &R::gain_db),
                                  field("maxReductionDb", &R::max_reduction_db),
                                  field("outputLufs", &R::output_lufs),
                                  field("outputTruePeakDbtp", &R::output_true_peak_dbtp),
                                  field("targetReached", &R::target_reached)};
    }
};

struct MasterResult {
    std::string track_id;
    std::string path;
    MasterReport report;

    bool operator==(const MasterResult&) const = default;
    static constexpr std::string_view json_name = "MasterResult";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &MasterResult::track_id),
                                  field("path", &MasterResult::path),
                                  field("report", &MasterResult::report)};
    }
};

} // namespace quarn_contract::master

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::master::MasterRequest);
