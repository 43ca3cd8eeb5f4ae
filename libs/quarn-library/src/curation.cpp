#include "quarn_library/curation.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/utf8.hpp"

#include <cmath>
#include <unordered_set>

namespace quarn_library::curation {

namespace unicode = quarn_contract::unicode;

std::optional<std::string> normalize_tag(std::string_view text) {
    std::string joined;
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = quarn_json::utf8::decode_at(text, i);
        const std::size_t len = cp.valid ? cp.length : 1;
        if (cp.valid && unicode::is_white_space(cp.value)) {
            gap = true;
        } else {
            if (gap && !joined.empty()) joined.push_back(' ');
            gap = false;
            joined.append(text.substr(i, len));
        }
        i += len;
    }
    const std::string lowered = unicode::to_lower(joined);
    const std::string_view tag =
        unicode::trim_white_space(unicode::scalar_prefix(lowered, kMaxTagChars));
    if (tag.empty()) return std::nullopt;
    return std::string(tag);
}

std::vector<std::string> normalize_tags(std::span<const std::string> texts) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& text : texts) {
        auto tag = normalize_tag(text);
        if (!tag || !seen.insert(*tag).second) continue;
        out.push_back(std::move(*tag));
    }
    return out;
}

LikeState like_of(double rating) {
    if (rating < 0) return LikeState::Disliked;
    if (rating > 0) return LikeState::Liked;
    return LikeState::Neutral;
}

double rating_of(LikeState like) {
    switch (like) {
    case LikeState::Disliked:
        return -1;
    case LikeState::Liked:
        return 1;
    default:
        return 0;
    }
}

error::Result<void> TakeFilter::validate() const {
    auto bad_bound = [](const std::optional<double>& b) {
        return b && (!std::isfinite(*b) || *b < 0);
    };
    if (bad_bound(bpm_min) || bad_bound(bpm_max))
        return error::fail("invalid filter: BPM bounds must be finite and >= 0");
    if (bpm_min && bpm_max && *bpm_min > *bpm_max)
        return error::fail("invalid filter: bpmMin is above bpmMax");
    return {};
}

bool TakeFilter::matches(const store::TrackRecord& track, const TakeFacts& facts) const {
    const auto it = facts.detected.find(track.id);
    return matches(track, it == facts.detected.end() ? nullptr : &it->second,
                   facts.with_stems.contains(track.id));
}

bool TakeFilter::matches(const store::TrackRecord& track, const DetectedTrackFacts* detected,
                         bool with_stems) const {
    switch (scope) {
    case TrashScope::Live:
        if (track.trashed()) return false;
        break;
    case TrashScope::Trashed:
        if (!track.trashed()) return false;
        break;
    case TrashScope::All:
        break;
    }
    if (like && like_of(track.rating.value()) != *like) return false;
    if (tag) {
        if (const auto wanted = normalize_tag(*tag)) {
            bool found = false;
            for (const auto& t : track.tags) {
                const auto own = normalize_tag(t);
                if (own && *own == *wanted) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
    }
    if (operation) {
        const std::string_view own =
            track.lineage ? std::string_view(track.lineage->operation) : "original";
        if (own != *operation) return false;
    }
    if (engine && (!track.engine_plugin_id || *track.engine_plugin_id != *engine)) return false;
    if (has_stems && *has_stems != with_stems) return false;
    const std::optional<double> bpm = detected ? detected->bpm : std::nullopt;
    if (bpm_min && !(bpm && *bpm >= *bpm_min)) return false;
    if (bpm_max && !(bpm && *bpm <= *bpm_max)) return false;
    if (key_pitch_class) {
        if (!detected || !detected->key_pitch_class) return false;
        if (quarn_json::tag_of(*detected->key_pitch_class) != *key_pitch_class) return false;
    }
    if (key_mode && !(detected && detected->key_mode && *detected->key_mode == *key_mode))
        return false;
    return true;
}

} // namespace quarn_library::curation
