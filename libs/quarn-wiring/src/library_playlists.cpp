#include "quarn_core/wiring/library_playlists.hpp"

#include "library_calls.hpp"

#include <string>
#include <vector>

namespace quarn_core::wiring::library::playlists {

namespace {

using calls::Args;
using calls::CallContext;
using calls::Handle;
using calls::id_text;
using calls::LibraryPtr;
using calls::on;
using calls::refuse_agent;
using calls::Registry;
using calls::RegistryError;
using calls::Reply;
using calls::reply;
using quarn_library::playlists::m3u::PlaylistExport;
using quarn_library::playlists::model::PlaylistRecord;
// Typed arguments are read before the playlist id and before the facade is reached, so a refused
// argument changes nothing.
boost::asio::awaitable<Reply<std::vector<PlaylistRecord>>> list(LibraryPtr library, CallContext,
                                                                Args) {
    auto op = library->list_playlists();
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistRecord>> create(LibraryPtr library, CallContext, Args args) {
    auto name = args.arg<std::string>(0, "name");
    if (!name) co_return std::unexpected(name.error());
    auto op = library->create_playlist(std::move(*name));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistRecord>> rename(LibraryPtr library, CallContext, Args args) {
    auto name = args.arg<std::string>(1, "name");
    if (!name) co_return std::unexpected(name.error());
    auto op = library->rename_playlist(id_text(args, 0), std::move(*name));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistRecord>> remove(LibraryPtr library, CallContext ctx,
                                                     Args args) {
    if (auto refused = refuse_agent(ctx)) co_return std::unexpected(std::move(*refused));
    auto op = library->delete_playlist(id_text(args, 0));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistRecord>> add(LibraryPtr library, CallContext, Args args) {
    auto track_id = args.arg<std::string>(1, "trackId");
    if (!track_id) co_return std::unexpected(track_id.error());
    auto op = library->add_to_playlist(id_text(args, 0), std::move(*track_id));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistRecord>> remove_track(LibraryPtr library, CallContext,
                                                           Args args) {
    auto track_id = args.arg<std::string>(1, "trackId");
    if (!track_id) co_return std::unexpected(track_id.error());
    auto op = library->remove_from_playlist(id_text(args, 0), std::move(*track_id));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistRecord>> reorder(LibraryPtr library, CallContext, Args args) {
    auto track_ids = args.arg<std::vector<std::string>>(1, "trackIds");
    if (!track_ids) co_return std::unexpected(track_ids.error());
    auto op = library->reorder_playlist(id_text(args, 0), std::move(*track_ids));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PlaylistExport>> export_m3u(LibraryPtr library, CallContext,
                                                         Args args) {
    auto op = library->export_playlist_m3u(id_text(args, 0));
    co_return reply(co_await std::move(op));
}

} // namespace

std::expected<void, RegistryError> register_from(Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    const Handle& h = deps.track_library;
    if (auto ok = on(registry, "library:playlists", h, &list); !ok) return ok;
    if (auto ok = on(registry, "library:playlistCreate", h, &create); !ok) return ok;
    if (auto ok = on(registry, "library:playlistRename", h, &rename); !ok) return ok;
    if (auto ok = on(registry, "library:playlistDelete", h, &remove); !ok) return ok;
    if (auto ok = on(registry, "library:playlistAdd", h, &add); !ok) return ok;
    if (auto ok = on(registry, "library:playlistRemove", h, &remove_track); !ok) return ok;
    if (auto ok = on(registry, "library:playlistReorder", h, &reorder); !ok) return ok;
    return on(registry, "library:playlistExport", h, &export_m3u);
}

} // namespace quarn_core::wiring::library::playlists
