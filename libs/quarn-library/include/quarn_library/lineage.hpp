#pragma once
// Where a derived track comes from (cover, extension, repainted section, stem mix): the
// `lineage` member of a track record. Also the check a new derivative must pass before it enters
// the library, and the two walks of the lineage view (ancestors, direct derivatives).
#include "quarn_library/error.hpp"
#include "quarn_library/json.hpp"

#include "quarn_json/codec.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::store {
struct TrackRecord;
}

namespace quarn_library::lineage {

using quarn_json::field;

struct LineageRegion {
    double start_sec = 0;
    double end_sec = 0;

    friend bool operator==(const LineageRegion&, const LineageRegion&) = default;

    static constexpr std::string_view json_name = "LineageRegion";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("startSec", &LineageRegion::start_sec),
                                  field("endSec", &LineageRegion::end_sec)};
    }
};

struct TrackLineage {
    std::string parent_id;
    std::string operation; // "cover", "extend", "repaint", "stem-mix", ...
    std::optional<LineageRegion> region;
    std::optional<double> strength;    // 0 to 1
    std::string source_sha256;         // the parent's audio at derive time
    std::optional<json::Json> request; // the derive request as sent, kept whole
    bool parent_removed = false;       // written only when true

    friend bool operator==(const TrackLineage&, const TrackLineage&) = default;

    static constexpr std::string_view json_name = "TrackLineage";
    template <class = void> static constexpr auto json_fields() {
        using L = TrackLineage;
        return quarn_json::Fields{field("parentId", &L::parent_id),
                                  field("operation", &L::operation),
                                  field("region", &L::region),
                                  field("strength", &L::strength),
                                  field("sourceSha256", &L::source_sha256),
                                  field("request", &L::request),
                                  field("parentRemoved", &L::parent_removed)
                                      .defaulted()
                                      .omit_when([](const bool& removed) { return !removed; })};
    }
};

// 64 characters, each 0-9 or a-f.
bool is_lower_sha256(std::string_view text);

// The check for a new derivative against the tracks of the library (every record counts as a
// parent whatever its state). The first failing rule decides; its message is prefixed with
// "invalid lineage: ", except "unknown parent track <id>".
error::Result<void> validate(std::span<const store::TrackRecord> tracks,
                             const TrackLineage& lineage);

// Copies from the oldest reachable ancestor to the track; a missing parent or a cycle ends the
// walk. "unknown track <id>" when the track is not there.
error::Result<std::vector<store::TrackRecord>> chain(std::span<const store::TrackRecord> tracks,
                                                     std::string_view id);

// Copies of the direct derivatives, by creation time (stable).
std::vector<store::TrackRecord> children(std::span<const store::TrackRecord> tracks,
                                         std::string_view id);

} // namespace quarn_library::lineage

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::lineage::LineageRegion);
QUARN_JSON_EXTERN_RECORD(quarn_library::lineage::TrackLineage);
