#pragma once
// A repaint: one region inside the source take generated anew; the take keeps its length.
#include "quarn_contract/generation_source.hpp"

#include <optional>

namespace quarn_contract::generation_repaint {

using generation_source::AdmissionError;
using generation_source::SourceRegion;
using quarn_json::field;

// Its region lies inside the source.
inline constexpr std::string_view kRepaintRequestName = "GenerationRepaintRequest";
using GenerationRepaintRequest = generation_source::RegionRequest<kRepaintRequestName>;

// The source checks, the region length, then a region inside the source; gives its length.
std::expected<double, AdmissionError> admit_repaint(const GenerationRepaintRequest& request);

struct GenerationRepaintResult {
    std::string parent_id;
    std::string operation = "repaint";
    SourceRegion region;
    std::string source_sha256;
    double output_duration_sec = 0;

    bool operator==(const GenerationRepaintResult&) const = default;

    static GenerationRepaintResult for_request(const GenerationRepaintRequest& request);

    static constexpr std::string_view json_name = "GenerationRepaintResult";
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationRepaintResult;
        return quarn_json::Fields{field("parentId", &R::parent_id),
                                  field("operation", &R::operation), field("region", &R::region),
                                  field("sourceSha256", &R::source_sha256),
                                  field("outputDurationSec", &R::output_duration_sec)};
    }
};

} // namespace quarn_contract::generation_repaint
