#include "quarn_contract/generation_source.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/unicode.hpp"

#include <cmath>

namespace quarn_contract::generation_source {

std::string AdmissionError::display() const {
    switch (kind) {
    case Kind::NoSourceTake:
        return operation + " needs a source take";
    case Kind::SourceHash:
        return "source hash must be a lowercase sha256 hex digest";
    case Kind::SourceDuration:
        return "source duration must be a positive number of seconds";
    case Kind::RegionNotForward:
        return "region must have a finite start before its end";
    case Kind::RegionTooShort:
        return "region is shorter than " + jsstr::js_number_to_string(kMinRegionSec) + " s";
    case Kind::RegionTooLong:
        return "region is longer than " + jsstr::js_number_to_string(kMaxRegionSec) + " s";
    case Kind::CoverStrength:
        return "cover strength must be between 0 and 1";
    case Kind::ExtendGap:
        return "region must touch the source; a gap cannot be extended";
    case Kind::ExtendInside:
        return "region lies inside the source; that is a repaint, not an extend";
    case Kind::RepaintOutside:
        return "repaint region must lie inside the source; reaching outside is an extend";
    }
    return "invalid derive request";
}

namespace {

std::unexpected<AdmissionError> refuse(AdmissionError::Kind kind, std::string_view operation = {}) {
    return std::unexpected(AdmissionError{kind, std::string(operation)});
}

} // namespace

std::expected<void, AdmissionError> check_source(std::string_view operation,
                                                 std::string_view source_track_id,
                                                 std::string_view source_sha256,
                                                 double source_duration_sec) {
    if (unicode::is_blank(source_track_id))
        return refuse(AdmissionError::Kind::NoSourceTake, operation);
    if (!digest::is_sha256_hex(source_sha256)) return refuse(AdmissionError::Kind::SourceHash);
    if (!std::isfinite(source_duration_sec) || !(source_duration_sec > 0))
        return refuse(AdmissionError::Kind::SourceDuration);
    return {};
}

std::expected<double, AdmissionError> check_region_length(const SourceRegion& region) {
    if (!std::isfinite(region.start_sec) || !std::isfinite(region.end_sec) ||
        !(region.start_sec < region.end_sec))
        return refuse(AdmissionError::Kind::RegionNotForward);
    const double length = region.end_sec - region.start_sec;
    if (length < kMinRegionSec) return refuse(AdmissionError::Kind::RegionTooShort);
    if (length > kMaxRegionSec) return refuse(AdmissionError::Kind::RegionTooLong);
    return length;
}

} // namespace quarn_contract::generation_source
