#pragma once
// The source of a derived take (cover, extend, repaint): the span of the source's timeline that a
// derive works on, and the admission checks the three derive operations share. Times are seconds
// on the source take's timeline: 0 is its first sample, its duration its end.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_contract::generation_source {

using quarn_json::field;

struct SourceRegion {
    double start_sec = 0; // below 0: before the source begins
    double end_sec = 0;   // above the source duration: after it ends

    bool operator==(const SourceRegion&) const = default;

    static constexpr std::string_view json_name = "SourceRegion";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("startSec", &SourceRegion::start_sec),
                                  field("endSec", &SourceRegion::end_sec)};
    }
};

// The eight keys of a request that makes a take from one region of a source take (extend,
// repaint), read strictly; never written. `Name` is the record's name in reading errors.
template <const std::string_view& Name> struct RegionRequest {
    std::string source_track_id;
    std::string source_sha256;
    double source_duration_sec = 0;
    SourceRegion region;
    std::string preset;
    std::optional<std::string> prompt;
    std::optional<std::string> lyrics;
    std::optional<std::uint32_t> seed;

    static constexpr std::string_view json_name = Name;
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using R = RegionRequest;
        return quarn_json::Fields{field("sourceTrackId", &R::source_track_id),
                                  field("sourceSha256", &R::source_sha256),
                                  field("sourceDurationSec", &R::source_duration_sec),
                                  field("region", &R::region),
                                  field("preset", &R::preset),
                                  field("prompt", &R::prompt),
                                  field("lyrics", &R::lyrics),
                                  field("seed", &R::seed)};
    }
};

inline constexpr double kMinRegionSec = 1;
inline constexpr double kMaxRegionSec = 240;

// Why a derive request is not admitted; the derive channels send display() as the message of an
// "invalid_request" refusal.
struct AdmissionError {
    enum class Kind : std::uint8_t {
        NoSourceTake,     // "<operation> needs a source take"
        SourceHash,       // "source hash must be a lowercase sha256 hex digest"
        SourceDuration,   // "source duration must be a positive number of seconds"
        RegionNotForward, // "region must have a finite start before its end"
        RegionTooShort,   // "region is shorter than 1 s"
        RegionTooLong,    // "region is longer than 240 s"
        CoverStrength,    // "cover strength must be between 0 and 1"
        ExtendGap,        // "region must touch the source; a gap cannot be extended"
        ExtendInside,     // "region lies inside the source; that is a repaint, not an extend"
        RepaintOutside,   // "repaint region must lie inside the source; ... is an extend"
    };
    Kind kind;
    std::string operation; // "cover", "extend" or "repaint"; used by NoSourceTake

    bool operator==(const AdmissionError&) const = default;
    std::string display() const;
};

// The source checks, in order: a track identifier that is not blank, a 64-character lowercase
// hexadecimal hash, a finite positive duration.
std::expected<void, AdmissionError> check_source(std::string_view operation,
                                                 std::string_view source_track_id,
                                                 std::string_view source_sha256,
                                                 double source_duration_sec);

// A finite forward span of 1 to 240 seconds (both inclusive); gives its length.
std::expected<double, AdmissionError> check_region_length(const SourceRegion& region);

} // namespace quarn_contract::generation_source

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_source::SourceRegion);
