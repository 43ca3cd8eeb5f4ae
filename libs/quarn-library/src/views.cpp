#include "quarn_library/views.hpp"

#include "quarn_contract/engine.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/names.hpp"

#include <cmath>
#include <limits>

namespace quarn_library::views {

namespace {

std::optional<double> finite_extra(const json::JsonMap& extra, std::string_view key) {
    // The first member of that key decides, and only a finite number counts.
    for (const auto& kv : extra) {
        if (kv.key() != key) continue;
        const auto d = quarn_json::number_as_double(kv.value());
        if (d && std::isfinite(*d)) return d;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::int64_t integer(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = -9223372036854775808.0; // -2^63
    constexpr double hi = 9223372036854775808.0;  // 2^63
    if (v <= lo) return std::numeric_limits<std::int64_t>::min();
    if (v >= hi) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(v));
}

std::uint64_t count(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    constexpr double hi = 18446744073709551616.0; // 2^64
    if (v >= hi) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(v));
}

LibraryTrack to_renderer_track(const store::TrackRecord& r) {
    LibraryTrack row;
    row.id = r.id;
    // Names stored before the rule held are shown by it.
    row.name = quarn_contract::names::capped(r.name);
    row.prompt = r.prompt;
    row.created_at = integer(r.created_at);
    const double rating = std::clamp(r.rating.value(), -128.0, 127.0);
    row.rating = static_cast<std::int8_t>(std::trunc(rating));
    row.format = r.format;
    row.tags = r.tags;
    row.folder_id = r.folder_id;
    row.requested_duration_sec = r.requested_duration_sec;
    row.duration_sec = r.duration_sec;
    if (r.audio) {
        if (auto facts = json::decode<quarn_contract::media::WavFacts>(*r.audio))
            row.audio = std::move(*facts);
    }
    row.preset = r.preset;
    if (r.seed) row.seed = integer(*r.seed);
    row.lyrics = r.lyrics;
    row.generation_job_id = r.generation_job_id;
    if (r.config) {
        if (auto salvaged =
                quarn_contract::library::salvage_config<quarn_contract::engine::GenerateConfig>(
                    *r.config))
            row.config = std::move(salvaged->config);
    }
    row.true_peak_dbtp = finite_extra(r.extra, "truePeakDbtp");
    row.loudness_lufs = finite_extra(r.extra, "loudnessLufs");
    row.gain_db = finite_extra(r.extra, "gainDb");
    if (r.trashed_at) row.trashed_at = integer(*r.trashed_at);
    if (r.lineage) row.lineage = to_renderer_lineage(*r.lineage);
    return row;
}

LibraryTrackLineage to_renderer_lineage(const lineage::TrackLineage& l) {
    LibraryTrackLineage row;
    row.parent_id = l.parent_id;
    row.operation = l.operation;
    if (l.region)
        row.region =
            quarn_contract::library::LibraryLineageRegion{l.region->start_sec, l.region->end_sec};
    row.strength = l.strength;
    row.source_sha256 = l.source_sha256;
    row.parent_removed = l.parent_removed;
    return row;
}

LibraryFolder to_renderer_folder(const folders::FolderRecord& f) {
    LibraryFolder row;
    row.id = f.id;
    if (f.parent_id && !f.parent_id->empty()) row.parent_id = f.parent_id;
    row.name = quarn_contract::names::capped(f.name);
    row.created_at = integer(f.created_at);
    row.sort_order = f.sort_order;
    return row;
}

LibraryPrompt to_renderer_prompt(const prompts::PromptRecord& p) {
    LibraryPrompt row;
    row.id = p.id;
    row.text = p.text;
    row.last_used_at = integer(p.last_used_at);
    row.use_count = count(p.use_count);
    row.starred = p.starred;
    return row;
}

LibraryTrack with_detected_facts(LibraryTrack row, std::optional<DetectedTrackFacts> facts) {
    add_detected_facts(row, std::move(facts));
    return row;
}

void add_detected_facts(LibraryTrack& row, std::optional<DetectedTrackFacts> facts) {
    if (facts) row.detected = std::move(*facts);
}

} // namespace quarn_library::views
