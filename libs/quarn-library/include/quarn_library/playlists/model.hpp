#pragma once
// Playlists: named, user-ordered lists of library takes, kept in "playlists.json" in the tracks
// root. The document, its records and the pure rules over them: the name rule, uniqueness, the
// load-time clean-up, the pruning of takes that left the library, adding and reordering. Errors
// are the library's plain messages.
#include "quarn_library/error.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarn_library::playlists::model {

using quarn_json::field;

inline constexpr std::string_view kFileName = "playlists.json";
inline constexpr std::size_t kMaxNameUnits = quarn_contract::names::kMaxUnits; // the one cap
inline constexpr std::size_t kMaxTakes = 5000;
// The most bytes of "playlists.json" that are read or written: hundreds of full playlists.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

struct PlaylistRecord {
    std::string id;
    std::string name;
    double created_at = 0;              // milliseconds since the Unix epoch
    double updated_at = 0;              // last change of name or takes
    std::vector<std::string> track_ids; // play order; each non-empty and present once

    friend bool operator==(const PlaylistRecord&, const PlaylistRecord&) = default;

    // Appends the take; no change when it is there already; "a playlist holds at most 5000
    // takes" when full.
    error::Result<bool> add(std::string_view track_id);
    // The playlist's takes in the requested order, which must list each of them exactly once
    // ("playlist order must list each take in it exactly once"); the same order is no change.
    error::Result<bool> reorder(const std::vector<std::string>& track_ids);

    static constexpr std::string_view json_name = "PlaylistRecord";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using P = PlaylistRecord;
        return quarn_json::Fields{
            field("id", &P::id), field("name", &P::name), field("createdAt", &P::created_at),
            field("updatedAt", &P::updated_at), field("trackIds", &P::track_ids)};
    }
};

struct PlaylistsDoc {
    std::uint8_t version = 1;
    std::vector<PlaylistRecord> playlists; // creation order

    friend bool operator==(const PlaylistsDoc&, const PlaylistsDoc&) = default;

    // "a playlist named \"<name>\" already exists" when a playlist other than `ignore_id` has the
    // name in any letter case (full lower-casing).
    error::Result<void> unique_name(std::string_view name,
                                    std::optional<std::string_view> ignore_id = {}) const;
    // The first playlist with the id, or "unknown playlist <id>".
    error::Result<PlaylistRecord*> get_mut(std::string_view id);
    // Removes from every playlist the takes not in `existing`; a playlist that lost one gets
    // updatedAt = now. Whether any changed.
    bool prune(const std::unordered_set<std::string>& existing, double now);
    // Playlists whose name fails the name rule, whose id is empty or seen before, or whose name
    // (lower-cased) was taken by an earlier one are dropped; names are trimmed; take lists lose
    // empty ids and repeats and are cut to 5000; the version becomes 1.
    PlaylistsDoc normalized() const;

    static constexpr std::string_view json_name = "PlaylistsDoc";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("version", &PlaylistsDoc::version),
                                  field("playlists", &PlaylistsDoc::playlists)};
    }
};

// The requested name trimmed (the renderer's trim): "playlist name is required" when nothing is
// left, "playlist name must be 80 characters or fewer" above 80 UTF-16 units.
error::Result<std::string> playlist_name(std::string_view requested);
// The rule for a name the user asks for: the one rule of names (quarn_contract::names::cleaned:
// no hidden character), then playlist_name.
// Stored names are read with playlist_name alone, so that no playlist is lost to this rule.
error::Result<std::string> user_playlist_name(std::string_view requested);

// "unknown playlist <id>".
error::LibraryError unknown_playlist(std::string_view id);

} // namespace quarn_library::playlists::model

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::playlists::model::PlaylistRecord);
