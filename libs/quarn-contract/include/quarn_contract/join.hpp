#pragma once
// Joining the start of one library track to the start of another with a crossfade
// ("media:join"): the request and the result. The channel checks cut and length.
#include "quarn_json/codec.hpp"

#include <string>

namespace quarn_contract::join {

using quarn_json::field;

// Read only; all seven keys required.
struct JoinRequest {
    std::string a_track_id;
    std::string a_sha256;
    double a_cut_sec = 0;
    std::string b_track_id;
    std::string b_sha256;
    double b_len_sec = 0;
    double crossfade_sec = 0;

    bool operator==(const JoinRequest&) const = default;
    static constexpr std::string_view json_name = "JoinRequest";
    template <class = void> static constexpr auto json_fields() {
        using R = JoinRequest;
        return quarn_json::Fields{
            field("aTrackId", &R::a_track_id),       field("aSha256", &R::a_sha256),
            field("aCutSec", &R::a_cut_sec),         field("bTrackId", &R::b_track_id),
            field("bSha256", &R::b_sha256),          field("bLenSec", &R::b_len_sec),
            field("crossfadeSec", &R::crossfade_sec)};
    }
};

// Written only.
struct JoinResult {
    std::string track_id;
    std::string path;
    double seam_sec = 0;
    double crossfade_sec = 0;
    double duration_sec = 0;

    bool operator==(const JoinResult&) const = default;
    static constexpr std::string_view json_name = "JoinResult";
    template <class = void> static constexpr auto json_fields() {
        using R = JoinResult;
        return quarn_json::Fields{
            field("trackId", &R::track_id), field("path", &R::path), field("seamSec", &R::seam_sec),
            field("crossfadeSec", &R::crossfade_sec), field("durationSec", &R::duration_sec)};
    }
};

} // namespace quarn_contract::join

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::join::JoinRequest);
