// Playlists: the model rules and the store of "playlists.json".
#include "quarn_library/playlists/model.hpp"
#include "quarn_library/playlists/store.hpp"

#include "doc_store_impl.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"

#include <algorithm>

namespace quarn_library::playlists::model {

using quarn_contract::unicode::to_lower;

error::LibraryError unknown_playlist(std::string_view id) {
    return error::LibraryError::msg("unknown playlist " + std::string(id));
}

error::Result<std::string> playlist_name(std::string_view requested) {
    const std::string_view name = quarn_contract::jsstr::js_trim(requested);
    if (name.empty()) return error::fail("playlist name is required");
    if (quarn_contract::names::over_cap(name))
        return error::fail("playlist name must be 80 characters or fewer");
    return std::string(name);
}

error::Result<std::string> user_playlist_name(std::string_view requested) {
    return playlist_name(quarn_contract::names::cleaned(requested));
}

error::Result<bool> PlaylistRecord::add(std::string_view track_id) {
    if (std::find(track_ids.begin(), track_ids.end(), track_id) != track_ids.end()) return false;
    if (track_ids.size() >= kMaxTakes) return error::fail("a playlist holds at most 5000 takes");
    track_ids.emplace_back(track_id);
    return true;
}

error::Result<bool> PlaylistRecord::reorder(const std::vector<std::string>& requested) {
    auto refuse = [] {
        return error::fail("playlist order must list each take in it exactly once");
    };
    if (requested.size() != track_ids.size()) return refuse();
    std::unordered_set<std::string_view> held(track_ids.begin(), track_ids.end());
    std::unordered_set<std::string_view> listed;
    listed.reserve(requested.size());
    for (const auto& id : requested)
        if (!held.contains(id) || !listed.insert(id).second) return refuse();
    // As many ids, none twice, each held: the same set.
    if (requested == track_ids) return false;
    track_ids = requested;
    return true;
}

error::Result<void> PlaylistsDoc::unique_name(std::string_view name,
                                              std::optional<std::string_view> ignore_id) const {
    const std::string wanted = to_lower(name);
    for (const auto& p : playlists) {
        if (ignore_id && p.id == *ignore_id) continue;
        if (to_lower(p.name) == wanted)
            return error::fail("a playlist named \"" + std::string(name) + "\" already exists");
    }
    return {};
}

error::Result<PlaylistRecord*> PlaylistsDoc::get_mut(std::string_view id) {
    for (auto& p : playlists)
        if (p.id == id) return &p;
    return std::unexpected(unknown_playlist(id));
}

bool PlaylistsDoc::prune(const std::unordered_set<std::string>& existing, double now) {
    bool any = false;
    for (auto& p : playlists) {
        const auto removed = std::erase_if(
            p.track_ids, [&](const std::string& id) { return !existing.contains(id); });
        if (removed == 0) continue;
        p.updated_at = now;
        any = true;
    }
    return any;
}

PlaylistsDoc PlaylistsDoc::normalized() const {
    PlaylistsDoc out;
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> names;
    for (const auto& p : playlists) {
        auto name = playlist_name(p.name);
        if (!name || p.id.empty()) continue;
        if (!ids.insert(p.id).second) continue;
        if (!names.insert(to_lower(*name)).second) continue;
        PlaylistRecord kept{p.id, std::move(*name), p.created_at, p.updated_at, {}};
        std::unordered_set<std::string_view> seen;
        for (const auto& id : p.track_ids) {
            if (kept.track_ids.size() >= kMaxTakes) break;
            if (id.empty() || !seen.insert(id).second) continue;
            kept.track_ids.push_back(id);
        }
        out.playlists.push_back(std::move(kept));
    }
    out.version = 1;
    return out;
}

} // namespace quarn_library::playlists::model

namespace quarn_library::doc_store {
template struct LibraryCodec<playlists::model::PlaylistsDoc>;
} // namespace quarn_library::doc_store
