#include "quarn_library/lineage.hpp"

#include "quarn_library/lineage_record.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/white_space.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace quarn_library::lineage {

bool is_lower_sha256(std::string_view text) {
    return quarn_contract::digest::is_sha256_hex(text);
}

error::Result<void> validate(std::span<const store::TrackRecord> tracks,
                             const TrackLineage& lineage) {
    auto refuse = [](std::string_view rule) {
        return error::fail("invalid lineage: " + std::string(rule));
    };
    if (lineage.parent_removed) return refuse("a new derivative cannot start with parentRemoved");
    if (quarn_contract::white_space::is_blank(lineage.operation))
        return refuse("operation is empty");
    if (!is_lower_sha256(lineage.source_sha256))
        return refuse("sourceSha256 must be 64 lowercase hex characters");
    if (lineage.strength && !(*lineage.strength >= 0.0 && *lineage.strength <= 1.0))
        return refuse("strength must be within 0..=1");
    if (const auto& r = lineage.region) {
        const bool bad = !std::isfinite(r->start_sec) || !std::isfinite(r->end_sec) ||
                         !(r->start_sec < r->end_sec) ||
                         (r->start_sec < 0 && lineage.operation != "extend");
        if (bad) return refuse("region must satisfy 0 <= startSec < endSec");
    }
    const bool known = std::any_of(tracks.begin(), tracks.end(), [&](const store::TrackRecord& t) {
        return t.id == lineage.parent_id;
    });
    if (!known) return error::fail("unknown parent track " + lineage.parent_id);
    return {};
}

error::Result<std::vector<store::TrackRecord>> chain(std::span<const store::TrackRecord> tracks,
                                                     std::string_view id) {
    // The first track of each id, and the ids already on the chain: one pass however long the
    // chain is.
    std::unordered_map<std::string_view, const store::TrackRecord*> first;
    first.reserve(tracks.size());
    for (const auto& t : tracks)
        first.emplace(t.id, &t);
    auto found = first.find(id);
    if (found == first.end()) return error::fail("unknown track " + std::string(id));
    std::vector<store::TrackRecord> out{*found->second};
    std::unordered_set<std::string_view> seen{found->second->id};
    while (out.back().lineage) {
        auto parent = first.find(out.back().lineage->parent_id);
        if (parent == first.end()) break;
        if (!seen.insert(parent->second->id).second) break;
        out.push_back(*parent->second);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<store::TrackRecord> children(std::span<const store::TrackRecord> tracks,
                                         std::string_view id) {
    std::vector<store::TrackRecord> out;
    for (const auto& t : tracks)
        if (t.lineage && t.lineage->parent_id == id) out.push_back(t);
    std::stable_sort(out.begin(), out.end(),
                     [](const store::TrackRecord& a, const store::TrackRecord& b) {
                         return std::strong_order(a.created_at.value(), b.created_at.value()) < 0;
                     });
    return out;
}

} // namespace quarn_library::lineage

namespace quarn_library::lineage_record {

error::Result<lineage::TrackLineage> from_derive_result(const json::Json& result,
                                                        std::optional<json::Json> request) {
    auto read = json::decode<lineage::TrackLineage>(result);
    if (!read) return error::fail("invalid derive result: " + read.error().display());
    read->request = std::move(request);
    read->parent_removed = false;
    return std::move(*read);
}

} // namespace quarn_library::lineage_record
