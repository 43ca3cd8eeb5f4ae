#pragma once
// Curation of takes: the tag rule, the three-way like read from a track's rating, the trash scope,
// and the take filter (its JSON reader and writer, its check and its test on one track). Tags and
// likes live in the track records themselves ("tags" and "rating"); the library operations over
// them are in curation_api. Nothing here holds state.
#include "quarn_library/error.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_contract/processors.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::curation {

enum class LikeState : std::uint8_t { Disliked, Neutral, Liked };
enum class TrashScope : std::uint8_t { Live, Trashed, All };

} // namespace quarn_library::curation

template <> struct quarn_json::EnumTags<quarn_library::curation::LikeState> {
    static constexpr std::array<std::string_view, 3> tags{"disliked", "neutral", "liked"};
};
template <> struct quarn_json::EnumTags<quarn_library::curation::TrashScope> {
    static constexpr std::array<std::string_view, 3> tags{"live", "trashed", "all"};
};

namespace quarn_library::curation {

using quarn_contract::processors::DetectedTrackFacts;
using quarn_contract::sdk_types::KeyMode;
using quarn_json::field;

inline constexpr std::size_t kMaxTagChars = 48; // Unicode scalar values

// The tag a text stands for: split at White_Space and joined with single spaces, lower-cased
// (full mapping), cut to 48 characters and trimmed at the end; none when nothing is left.
std::optional<std::string> normalize_tag(std::string_view text);
// Each text normalised in order; those that give no tag and repeats of an earlier tag dropped.
std::vector<std::string> normalize_tags(std::span<const std::string> texts);

// Below 0 disliked, exactly 0 neutral, above 0 liked.
LikeState like_of(double rating);
// The rating set-like writes: -1, 0 or +1.
double rating_of(LikeState like);

// What a filter run knows of the takes besides their records.
struct TakeFacts {
    std::map<std::string, DetectedTrackFacts> detected; // by track id
    std::set<std::string> with_stems;                   // ids of tracks with a stem set
};

// Every part optional: a track matches when each present part passes and the scope does. Read
// from an object only: unknown keys are skipped, null means absent (except for "scope", which
// must be one of its texts when given). Written with all ten keys, absent ones as null.
struct TakeFilter {
    std::optional<LikeState> like;
    std::optional<std::string> tag;       // compared in normalised form
    std::optional<std::string> operation; // the lineage operation; "original" without lineage
    std::optional<std::string> engine;    // the track's enginePluginId
    std::optional<bool> has_stems;
    std::optional<double> bpm_min; // inclusive bounds on the detected tempo
    std::optional<double> bpm_max;
    std::optional<std::string> key_pitch_class;
    std::optional<KeyMode> key_mode;
    TrashScope scope = TrashScope::Live;

    friend bool operator==(const TakeFilter&, const TakeFilter&) = default;

    // "invalid filter: BPM bounds must be finite and >= 0" for a bound that is negative or not
    // finite (bpmMin checked first); "invalid filter: bpmMin is above bpmMax".
    error::Result<void> validate() const;
    bool matches(const store::TrackRecord& track, const TakeFacts& facts) const;
    // The same test with the track's facts looked up already (`detected` null when it has none).
    bool matches(const store::TrackRecord& track, const DetectedTrackFacts* detected,
                 bool has_stems) const;

    static constexpr std::string_view json_name = "TakeFilter";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using F = TakeFilter;
        return quarn_json::Fields{field("like", &F::like).null_when_absent(),
                                  field("tag", &F::tag).null_when_absent(),
                                  field("operation", &F::operation).null_when_absent(),
                                  field("engine", &F::engine).null_when_absent(),
                                  field("hasStems", &F::has_stems).null_when_absent(),
                                  field("bpmMin", &F::bpm_min).null_when_absent(),
                                  field("bpmMax", &F::bpm_max).null_when_absent(),
                                  field("keyPitchClass", &F::key_pitch_class).null_when_absent(),
                                  field("keyMode", &F::key_mode).null_when_absent(),
                                  field("scope", &F::scope).defaulted()};
    }
};

} // namespace quarn_library::curation

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::curation::TakeFilter);
