#pragma once
// What the renderer's audio element made of a track (its duration, whether it can seek and
// where), read strictly and compared with what the Core knows of the track's file, so that a
// difference shows up in the log. Pure: no I/O, no state.
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_media::observation {

struct MediaObservation {
    double duration_sec = 0;
    bool seekable = false;
    std::optional<double> seekable_start_sec;
    std::optional<double> seekable_end_sec;
    bool operator==(const MediaObservation&) const = default;
};

// What the Core knows of the track, in seconds; the rate is 0 without WAV facts.
struct ObservationContext {
    std::optional<double> requested_duration_sec;
    std::optional<double> recorded_duration_sec;
    std::optional<double> wav_duration_sec;
    double sample_rate_hz = 0;
};

struct MediaObservationFields {
    std::string track_id;
    std::optional<double> requested_duration_sec;
    std::optional<double> container_duration_sec;
    double browser_duration_sec = 0;
    std::optional<double> duration_delta_sec;
    std::optional<bool> within_one_frame;
    bool seekable = false;
    std::optional<double> seekable_start_sec;
    std::optional<double> seekable_end_sec;

    bool operator==(const MediaObservationFields&) const = default;
    static constexpr std::string_view json_name = "MediaObservationFields";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using F = MediaObservationFields;
        return quarn_json::Fields{field("trackId", &F::track_id),
                                  field("requestedDurationSec", &F::requested_duration_sec),
                                  field("containerDurationSec", &F::container_duration_sec),
                                  field("browserDurationSec", &F::browser_duration_sec),
                                  field("durationDeltaSec", &F::duration_delta_sec),
                                  field("withinOneFrame", &F::within_one_frame),
                                  field("seekable", &F::seekable),
                                  field("seekableStartSec", &F::seekable_start_sec),
                                  field("seekableEndSec", &F::seekable_end_sec)};
    }
};

enum class ObservationError { BadDuration, BadSeekable, BadRange };

std::string_view display(ObservationError error);

std::expected<MediaObservation, ObservationError>
parse_media_observation(const quarn_json::Value& report);

std::expected<MediaObservationFields, ObservationError>
media_observation_fields(std::string_view track_id, const ObservationContext& context,
                         const MediaObservation& observation);

// One compact object, the keys in field order, absent fields left out.
std::string to_json(const MediaObservationFields& fields);

} // namespace quarn_media::observation
