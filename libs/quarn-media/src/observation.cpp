#include "quarn_media/observation.hpp"

#include <cmath>

namespace quarn_media::observation {

namespace {

bool finite_positive(double v) {
    return std::isfinite(v) && v > 0;
}
bool finite_not_negative(double v) {
    return std::isfinite(v) && v >= 0; // -0 passes
}

// The range rules shared by the reader and the comparison.
std::expected<void, ObservationError> check(const MediaObservation& o) {
    if (!finite_positive(o.duration_sec)) return std::unexpected(ObservationError::BadDuration);
    if (o.seekable_start_sec && !finite_not_negative(*o.seekable_start_sec))
        return std::unexpected(ObservationError::BadRange);
    if (o.seekable_end_sec) {
        if (!finite_not_negative(*o.seekable_end_sec))
            return std::unexpected(ObservationError::BadRange);
        if (o.seekable_start_sec && *o.seekable_start_sec > *o.seekable_end_sec)
            return std::unexpected(ObservationError::BadRange);
    }
    if (o.seekable && (!o.seekable_start_sec || !o.seekable_end_sec))
        return std::unexpected(ObservationError::BadRange);
    return {};
}

} // namespace

std::string_view display(ObservationError error) {
    switch (error) {
    case ObservationError::BadDuration:
        return "browser media duration must be finite and positive";
    case ObservationError::BadSeekable:
        return "browser seekable state must be boolean";
    case ObservationError::BadRange:
        return "browser seekable range is invalid";
    }
    return {};
}

std::expected<MediaObservation, ObservationError>
parse_media_observation(const quarn_json::Value& report) {
    const quarn_json::Object* o = report.if_object();
    auto member = [&](std::string_view key) -> const quarn_json::Value* {
        return o ? o->if_contains(key) : nullptr;
    };
    MediaObservation out;
    const auto* duration = member("durationSec");
    const auto seconds = duration ? quarn_json::number_as_double(*duration) : std::nullopt;
    if (!seconds || !finite_positive(*seconds))
        return std::unexpected(ObservationError::BadDuration);
    out.duration_sec = *seconds;
    const auto* seekable = member("seekable");
    if (!seekable || !seekable->is_bool()) return std::unexpected(ObservationError::BadSeekable);
    out.seekable = seekable->get_bool();
    for (auto [key, slot] : {std::pair{"seekableStartSec", &out.seekable_start_sec},
                             std::pair{"seekableEndSec", &out.seekable_end_sec}}) {
        const auto* v = member(key);
        if (!v) continue;
        const auto number = quarn_json::number_as_double(*v);
        if (!number) return std::unexpected(ObservationError::BadRange);
        *slot = *number;
    }
    if (auto ok = check(out); !ok) return std::unexpected(ok.error());
    return out;
}

std::expected<MediaObservationFields, ObservationError>
media_observation_fields(std::string_view track_id, const ObservationContext& context,
                         const MediaObservation& observation) {
    if (auto ok = check(observation); !ok) return std::unexpected(ok.error());
    MediaObservationFields out;
    out.track_id = std::string(track_id);
    out.requested_duration_sec = context.requested_duration_sec;
    out.container_duration_sec =
        context.wav_duration_sec ? context.wav_duration_sec : context.recorded_duration_sec;
    out.browser_duration_sec = observation.duration_sec;
    if (out.container_duration_sec) {
        const double delta = observation.duration_sec - *out.container_duration_sec;
        out.duration_delta_sec = delta;
        // A rate of 0 makes the bound infinite.
        out.within_one_frame = 1.0 / context.sample_rate_hz >= std::fabs(delta);
    }
    out.seekable = observation.seekable;
    out.seekable_start_sec = observation.seekable_start_sec;
    out.seekable_end_sec = observation.seekable_end_sec;
    return out;
}

std::string to_json(const MediaObservationFields& fields) {
    return quarn_json::to_text(fields);
}

} // namespace quarn_media::observation
