#include "quarn_contract/generation_extend.hpp"

#include <algorithm>

namespace quarn_contract::generation_extend {

std::expected<ExtendPlan, AdmissionError> plan_extend(const GenerationExtendRequest& request) {
    using Kind = AdmissionError::Kind;
    if (auto r = generation_source::check_source(
            "extend", request.source_track_id, request.source_sha256, request.source_duration_sec);
        !r)
        return std::unexpected(r.error());
    if (auto r = generation_source::check_region_length(request.region); !r)
        return std::unexpected(r.error());
    const double d = request.source_duration_sec;
    const double s = request.region.start_sec;
    const double e = request.region.end_sec;
    if (s > d || e < 0) return std::unexpected(AdmissionError{Kind::ExtendGap, {}});
    ExtendPlan plan;
    plan.before = std::max(-s, 0.0);
    plan.after = std::max(e - d, 0.0);
    if (plan.before > 0) {
        plan.side = plan.after > 0 ? ExtendSide::Both : ExtendSide::Before;
    } else if (plan.after > 0) {
        plan.side = ExtendSide::After;
    } else {
        return std::unexpected(AdmissionError{Kind::ExtendInside, {}});
    }
    plan.output_duration_sec = d + plan.before + plan.after;
    return plan;
}

GenerationExtendResult GenerationExtendResult::for_request(const GenerationExtendRequest& request,
                                                           const ExtendPlan& plan) {
    GenerationExtendResult r;
    r.parent_id = request.source_track_id;
    r.region = request.region;
    r.source_sha256 = request.source_sha256;
    r.side = plan.side;
    r.output_duration_sec = plan.output_duration_sec;
    return r;
}

} // namespace quarn_contract::generation_extend
