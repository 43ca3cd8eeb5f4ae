// The playlist operations of the facade and the M3U export.
#include "quarn_library/service.hpp"

#include "quarn_library/paths.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"

#include "blocking_io.hpp"

#include <algorithm>
#include <unordered_map>

namespace quarn_library::service {

namespace {

using playlists::model::user_playlist_name;
using store::Change;

} // namespace

Task<Unit> Library::playlist_edit_erased(std::function<Result<bool>(PlaylistsDoc&, double)> edit) {
    auto s = co_await store();
    auto ids = co_await s->ids();
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    const std::unordered_set<std::string> existing(std::make_move_iterator(ids->begin()),
                                                   std::make_move_iterator(ids->end()));
    const double now = s->now();
    auto change = [&](PlaylistsDoc& doc) -> Result<Change<Unit>> {
        const bool pruned = doc.prune(existing, now);
        auto edited = edit(doc, now);
        if (!edited) return std::unexpected(std::move(edited.error()));
        return Change<Unit>{Unit{}, pruned || *edited};
    };
    co_return co_await playlists_->mutate<Unit>(change);
}

Task<std::vector<PlaylistRecord>> Library::list_playlists() {
    auto all = [](PlaylistsDoc& doc, double) -> Result<Change<std::vector<PlaylistRecord>>> {
        return Change<std::vector<PlaylistRecord>>{doc.playlists, false};
    };
    co_return co_await playlist_edit<std::vector<PlaylistRecord>>(all);
}

Task<PlaylistRecord> Library::create_playlist(std::string requested) {
    auto name = user_playlist_name(requested);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto s = co_await store();
    std::string id = s->mint_id();
    auto create = [&](PlaylistsDoc& doc, double now) -> Result<Change<PlaylistRecord>> {
        if (auto unique = doc.unique_name(*name); !unique)
            return std::unexpected(std::move(unique.error()));
        PlaylistRecord record{id, *name, now, now, {}};
        doc.playlists.push_back(record);
        return Change<PlaylistRecord>{std::move(record), true};
    };
    co_return co_await playlist_edit<PlaylistRecord>(create);
}

Task<PlaylistRecord> Library::rename_playlist(std::string id, std::string requested) {
    auto name = user_playlist_name(requested);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto rename = [&](PlaylistsDoc& doc, double now) -> Result<Change<PlaylistRecord>> {
        if (auto unique = doc.unique_name(*name, id); !unique)
            return std::unexpected(std::move(unique.error()));
        auto record = doc.get_mut(id);
        if (!record) return std::unexpected(std::move(record.error()));
        PlaylistRecord& p = **record;
        if (p.name == *name) return Change<PlaylistRecord>{p, false};
        p.name = *name;
        p.updated_at = now;
        return Change<PlaylistRecord>{p, true};
    };
    co_return co_await playlist_edit<PlaylistRecord>(rename);
}

Task<PlaylistRecord> Library::delete_playlist(std::string id) {
    auto remove = [&](PlaylistsDoc& doc, double) -> Result<Change<PlaylistRecord>> {
        auto it = std::find_if(doc.playlists.begin(), doc.playlists.end(),
                               [&](const PlaylistRecord& p) { return p.id == id; });
        if (it == doc.playlists.end())
            return std::unexpected(playlists::model::unknown_playlist(id));
        PlaylistRecord removed = std::move(*it);
        doc.playlists.erase(it);
        return Change<PlaylistRecord>{std::move(removed), true};
    };
    co_return co_await playlist_edit<PlaylistRecord>(remove);
}

Task<PlaylistRecord>
Library::playlist_track_edit(std::string id, std::function<Result<bool>(PlaylistRecord&)> edit) {
    auto apply = [&](PlaylistsDoc& doc, double now) -> Result<Change<PlaylistRecord>> {
        auto record = doc.get_mut(id);
        if (!record) return std::unexpected(std::move(record.error()));
        auto changed = edit(**record);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed) (*record)->updated_at = now;
        return Change<PlaylistRecord>{**record, *changed};
    };
    co_return co_await playlist_edit<PlaylistRecord>(apply);
}

Task<PlaylistRecord> Library::add_to_playlist(std::string id, std::string track_id) {
    auto s = co_await store();
    auto track = co_await s->get(track_id);
    if (!track) co_return std::unexpected(std::move(track.error()));
    if (!*track) co_return std::unexpected(store::unknown(track_id));
    if ((*track)->trashed())
        co_return error::fail("a take in the trash cannot be added to a playlist");
    std::function<Result<bool>(PlaylistRecord&)> add = [&track_id](PlaylistRecord& p) {
        return p.add(track_id);
    };
    co_return co_await playlist_track_edit(std::move(id), std::move(add));
}

Task<PlaylistRecord> Library::remove_from_playlist(std::string id, std::string track_id) {
    std::function<Result<bool>(PlaylistRecord&)> remove =
        [&track_id](PlaylistRecord& p) -> Result<bool> {
        return std::erase(p.track_ids, track_id) > 0;
    };
    co_return co_await playlist_track_edit(std::move(id), std::move(remove));
}

Task<PlaylistRecord> Library::reorder_playlist(std::string id, std::vector<std::string> track_ids) {
    std::function<Result<bool>(PlaylistRecord&)> reorder = [&track_ids](PlaylistRecord& p) {
        return p.reorder(track_ids);
    };
    co_return co_await playlist_track_edit(std::move(id), std::move(reorder));
}

namespace {

// Creates the export folder and proves it is a real folder directly in the tracks root (not a
// link to somewhere else), so the file lands inside the library. A folder made now is on the
// device under its name before a playlist in it is reported written.
Result<fs::path> export_folder_blocking(const fs::path& root) {
    const fs::path folder = root / playlists::m3u::kExportFolder;
    std::error_code ec;
    const bool made = fs::create_directories(folder, ec);
    if (ec) return std::unexpected(LibraryError(IoError{ec, {}}));
    if (made)
        if (auto synced = quarn_storage::atomic::sync_folder(root); !synced)
            return std::unexpected(LibraryError(IoError{synced.error(), {}}));
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return std::unexpected(LibraryError(IoError{root_fd.error().code, {}}));
    auto dir =
        quarn_storage::confine::open_dir_beneath(root_fd->get(), playlists::m3u::kExportFolder);
    if (!dir) return std::unexpected(LibraryError(IoError{dir.error().code, {}}));
    return folder;
}

} // namespace

Task<playlists::m3u::PlaylistExport> Library::export_playlist_m3u(std::string id) {
    namespace m3u = playlists::m3u;
    auto listed = co_await list_playlists();
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    auto playlist = std::find_if(listed->begin(), listed->end(),
                                 [&](const PlaylistRecord& p) { return p.id == id; });
    if (playlist == listed->end())
        co_return std::unexpected(playlists::model::unknown_playlist(id));

    auto s = co_await store();
    auto tracks = co_await s->list();
    if (!tracks) co_return std::unexpected(std::move(tracks.error()));
    std::unordered_map<std::string_view, const TrackRecord*> by_id;
    by_id.reserve(tracks->size());
    for (const auto& t : *tracks)
        by_id.emplace(t.id, &t);

    std::vector<m3u::M3uEntry> entries;
    std::uint64_t skipped = 0;
    for (const auto& track_id : playlist->track_ids) {
        const auto found = by_id.find(track_id);
        if (found == by_id.end()) continue; // left the library since the listing
        const TrackRecord& t = *found->second;
        if (t.trashed()) {
            ++skipped;
            continue;
        }
        // Only ids that name a track folder inside the root reach the file.
        auto storage = co_await paths::track_storage(root_, t.id, t.file_path);
        if (!storage) {
            ++skipped;
            continue;
        }
        entries.push_back(m3u::M3uEntry{t.duration_sec, t.name, "../" + t.id + "/audio.wav"});
    }

    const std::string file_name = m3u::m3u_file_name(playlist->name);
    if (!quarn_storage::confine::is_confined_relative(file_name) ||
        file_name.find('/') != std::string::npos)
        co_return error::fail("playlist file name is not a plain file name");
    auto make_folder = [this] { return export_folder_blocking(root_); };
    auto folder = co_await detail::off_thread(std::move(make_folder));
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    const fs::path file = *folder / file_name;
    // A uniquely named temporary: two exports whose names give one file name may race for it.
    // Synced with its folder, as every export is, before it is reported written.
    auto options =
        quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
    const quarn_storage::atomic::AtomicWrite writer(file, options);
    std::string text = m3u::m3u_text(entries);
    if (auto staged = co_await writer.stage(std::move(text)); !staged) {
        (void)co_await writer.discard();
        co_return std::unexpected(LibraryError(IoError{staged.error(), {}}));
    }
    if (auto committed = co_await writer.commit(); !committed) {
        (void)co_await writer.discard();
        co_return std::unexpected(LibraryError(IoError{committed.error(), {}}));
    }
    co_return m3u::PlaylistExport{paths::path_text(file), file_name, entries.size(), skipped};
}

} // namespace quarn_library::service
