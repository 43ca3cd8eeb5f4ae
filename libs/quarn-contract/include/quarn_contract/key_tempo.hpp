#pragma once
// Changing a library track's key and tempo ("media:stretch"): the request and the result.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <string>

namespace quarn_contract::key_tempo {

using quarn_json::field;

// Read only; a missing "keepFormant" is true.
struct KeyTempoRequest {
    std::string track_id;
    std::int32_t semitones = 0;
    std::uint32_t tempo_pct = 0;
    bool keep_formant = true;

    bool operator==(const KeyTempoRequest&) const = default;
    static constexpr std::string_view json_name = "KeyTempoRequest";
    template <class = void> static constexpr auto json_fields() {
        using R = KeyTempoRequest;
        return quarn_json::Fields{field("trackId", &R::track_id), field("semitones", &R::semitones),
                                  field("tempoPct", &R::tempo_pct),
                                  field("keepFormant", &R::keep_formant).defaulted()};
    }
};

// Written only.
struct KeyTempoResult {
    std::string track_id;
    std::string path;
    double bpm = 0;
    std::string key;
    std::int32_t semitones = 0;
    std::uint32_t tempo_pct = 0;

    bool operator==(const KeyTempoResult&) const = default;
    static constexpr std::string_view json_name = "KeyTempoResult";
    template <class = void> static constexpr auto json_fields() {
        using R = KeyTempoResult;
        return quarn_json::Fields{field("trackId", &R::track_id),
                                  field("path", &R::path),
                                  field("bpm", &R::bpm),
                                  field("key", &R::key),
                                  field("semitones", &R::semitones),
                                  field("tempoPct", &R::tempo_pct)};
    }
};

} // namespace quarn_contract::key_tempo

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::key_tempo::KeyTempoRequest);
QUARN_JSON_EXTERN_RECORD(quarn_contract::key_tempo::KeyTempoResult);
