#pragma once
// A repaint: one region inside the source take generated anew; the take keeps its length.
#include "quarn_contract/generation_source.hpp"

#include <optional>

namespace quarn_contract::generation_repaint {

using generation_source::AdmissionError;
using generation_source::SourceRegion;
using quarn_json::field;

// The extend request's eight keys, read strictly; never written.
struct GenerationRepaintRequest {
    std::string source_track_id;
    std::string source_sha256;
    double source_duration_sec = 0;
    SourceRegion region;
    std::string preset;
    std::optional<std::string> prompt;
    std::optional<std::string> lyrics;
    std::optional<std::uint32_t> seed;

    static constexpr std::string_view json_name = "GenerationRepaintRequest";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    static constexpr auto json_fields() {
        using R = GenerationRepaintRequest;
        return std::tuple{field("sourceTrackId", &R::source_track_id),
                          field("sourceSha256", &R::source_sha256),
                          field("sourceDurationSec", &R::source_duration_sec),
                          field("region", &R::region),
                          field("preset", &R::preset),
                          field("prompt", &R::prompt),
                          field("lyrics", &R::lyrics),
                          field("seed", &R::seed)};
    }
};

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
    static constexpr auto json_fields() {
        using R = GenerationRepaintResult;
        return std::tuple{field("parentId", &R::parent_id), field("operation", &R::operation),
                          field("region", &R::region), field("sourceSha256", &R::source_sha256),
                          field("outputDurationSec", &R::output_duration_sec)};
    }
};

} // namespace quarn_contract::generation_repaint
