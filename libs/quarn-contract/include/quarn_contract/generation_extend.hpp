#pragma once
// An extend: new audio before the source take, after it, or both.
#include "quarn_contract/generation_source.hpp"

#include <optional>

namespace quarn_contract::generation_extend {

using generation_source::AdmissionError;
using generation_source::SourceRegion;
using quarn_json::field;

enum class ExtendSide : std::uint8_t { Before, After, Both };

} // namespace quarn_contract::generation_extend

template <> struct quarn_json::EnumTags<quarn_contract::generation_extend::ExtendSide> {
    static constexpr std::array<std::string_view, 3> tags{"before", "after", "both"};
};

namespace quarn_contract::generation_extend {

// Its region reaches outside the source.
inline constexpr std::string_view kExtendRequestName = "GenerationExtendRequest";
using GenerationExtendRequest = generation_source::RegionRequest<kExtendRequestName>;

// Seconds added on each side and the length of the extended take.
struct ExtendPlan {
    double before = 0;
    double after = 0;
    double output_duration_sec = 0;
    ExtendSide side = ExtendSide::After;

    bool operator==(const ExtendPlan&) const = default;
};

// The source checks, the region length, then a region that touches the source and reaches
// outside it.
std::expected<ExtendPlan, AdmissionError> plan_extend(const GenerationExtendRequest& request);

struct GenerationExtendResult {
    std::string parent_id;
    std::string operation = "extend";
    SourceRegion region;
    std::string source_sha256;
    ExtendSide side = ExtendSide::After;
    double output_duration_sec = 0;

    bool operator==(const GenerationExtendResult&) const = default;

    // For an admitted request and its plan.
    static GenerationExtendResult for_request(const GenerationExtendRequest& request,
                                              const ExtendPlan& plan);

    static constexpr std::string_view json_name = "GenerationExtendResult";
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationExtendResult;
        return quarn_json::Fields{
            field("parentId", &R::parent_id), field("operation", &R::operation),
            field("region", &R::region),      field("sourceSha256", &R::source_sha256),
            field("side", &R::side),          field("outputDurationSec", &R::output_duration_sec)};
    }
};

} // namespace quarn_contract::generation_extend
