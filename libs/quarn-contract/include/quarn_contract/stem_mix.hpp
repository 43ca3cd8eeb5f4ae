#pragma once
// The request and answer of a stem mix ("stems:mix"): chosen stems of one stem set, each with
// gain, pan, mute and solo, rendered into a new library track. The mixer checks the ranges.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::stem_mix {

using quarn_contract::sdk_types::StemRole;
using quarn_json::field;

// Read only; in the array form the values after the role take their defaults.
struct StemMixChannel {
    StemRole role = StemRole::Vocals;
    double gain_db = 0;
    double pan = 0;
    bool mute = false;
    bool solo = false;

    bool operator==(const StemMixChannel&) const = default;
    static constexpr std::string_view json_name = "StemMixChannel";
    template <class = void> static constexpr auto json_fields() {
        using C = StemMixChannel;
        return quarn_json::Fields{field("role", &C::role), field("gainDb", &C::gain_db).defaulted(),
                                  field("pan", &C::pan).defaulted(),
                                  field("mute", &C::mute).defaulted(),
                                  field("solo", &C::solo).defaulted()};
    }
};

// Read only.
struct StemMixRequest {
    std::string track_id;
    std::string set_id;
    std::vector<StemMixChannel> channels;

    bool operator==(const StemMixRequest&) const = default;
    static constexpr std::string_view json_name = "StemMixRequest";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &StemMixRequest::track_id),
                                  field("setId", &StemMixRequest::set_id),
                                  field("channels", &StemMixRequest::channels)};
    }
};

// Written only; a peak that is absent or not finite (the -inf of a silent mix) is null.
struct StemMixResult {
    std::string track_id;
    std::string path;
    std::optional<double> peak_db;

    bool operator==(const StemMixResult&) const = default;
    static constexpr std::string_view json_name = "StemMixResult";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &StemMixResult::track_id),
                                  field("path", &StemMixResult::path),
                                  field("peakDb", &StemMixResult::peak_db).null_when_absent()};
    }
};

} // namespace quarn_contract::stem_mix

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::stem_mix::StemMixChannel);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stem_mix::StemMixRequest);
QUARN_JSON_EXTERN_RECORD(quarn_contract::stem_mix::StemMixResult);
