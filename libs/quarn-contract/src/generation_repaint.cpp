#include "quarn_contract/generation_repaint.hpp"

namespace quarn_contract::generation_repaint {

std::expected<double, AdmissionError> admit_repaint(const GenerationRepaintRequest& request) {
    if (auto r = generation_source::check_source(
            "repaint", request.source_track_id, request.source_sha256, request.source_duration_sec);
        !r)
        return std::unexpected(r.error());
    auto length = generation_source::check_region_length(request.region);
    if (!length) return length;
    if (request.region.start_sec < 0 || request.region.end_sec > request.source_duration_sec)
        return std::unexpected(AdmissionError{AdmissionError::Kind::RepaintOutside, {}});
    return length;
}

GenerationRepaintResult
GenerationRepaintResult::for_request(const GenerationRepaintRequest& request) {
    GenerationRepaintResult r;
    r.parent_id = request.source_track_id;
    r.region = request.region;
    r.source_sha256 = request.source_sha256;
    r.output_duration_sec = request.source_duration_sec;
    return r;
}

} // namespace quarn_contract::generation_repaint
