#include "quarn_contract/generation_cover.hpp"

namespace quarn_contract::generation_cover {

std::expected<void, AdmissionError> admit_cover(const GenerationCoverRequest& request) {
    if (auto r = generation_source::check_source(
            "cover", request.source_track_id, request.source_sha256, request.source_duration_sec);
        !r)
        return r;
    // written so that NaN fails too
    if (!(request.strength >= 0 && request.strength <= 1))
        return std::unexpected(AdmissionError{AdmissionError::Kind::CoverStrength, {}});
    return {};
}

GenerationCoverResult GenerationCoverResult::for_request(const GenerationCoverRequest& request) {
    GenerationCoverResult r;
    r.parent_id = request.source_track_id;
    r.strength = request.strength;
    r.source_sha256 = request.source_sha256;
    r.output_duration_sec = request.source_duration_sec;
    return r;
}

} // namespace quarn_contract::generation_cover
