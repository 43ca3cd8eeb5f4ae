#include "quarn_core/wiring/library.hpp"

#include "agent_refusal.hpp"

#include "quarn_contract/generation_record.hpp"
#include "quarn_core/wiring/library_curation.hpp"
#include "quarn_core/wiring/library_personas.hpp"
#include "quarn_core/wiring/library_playlists.hpp"
#include "quarn_core/wiring/library_sections.hpp"
#include "quarn_core/wiring/library_workspaces.hpp"

#include "quarn_library/service.hpp"
#include "quarn_library/views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarn_core::wiring::library {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_core::registry::Registry;
using quarn_json::Value;
using track_library::renderer_text;
using track_library::TrackLibrary;
using track_library::truthy;
namespace views = quarn_library::views;

HandlerResult refusal(std::string text) {
    return std::unexpected(HandlerError(std::move(text)));
}

Reply refused(std::string text) {
    co_return refusal(std::move(text));
}

// A facade result mapped through `view` before it is written.
template <class T, class F>
HandlerResult answer_as(const quarn_library::error::Result<T>& result, F view) {
    if (!result) return refusal(result.error().display());
    return quarn_json::to_value(view(*result));
}

// ---- Tracks ------------------------------------------------------------------------------------

// The rows' text in the pieces the library keeps it in, sent as they are: a value of 100,000
// rows, then its text, took several times the answer's memory and most of the call's time.
boost::asio::awaitable<quarn_core::registry::TextResult> list(TrackLibrary lib, Args) {
    auto op = lib.facade->list_tracks_text();
    auto text = co_await std::move(op);
    if (!text) co_return std::unexpected(HandlerError(text.error().display()));
    const auto& listing = *text;
    co_return quarn_core::registry::JsonText{{}, listing->pieces, listing};
}

// An id is the renderer's String() of the argument wherever an id that names nothing is refused
// ("unknown track null"); where it would answer success having done nothing (remove, dragOut,
// prompt-remove) anything but a text is "id is invalid".
Reply detail(TrackLibrary lib, Args args) {
    // The drawer sends the id alone and wants the analysis; any sent second argument decides.
    const bool include_analysis = args.size() < 2 || truthy(args.at(1));
    auto op = lib.facade->get_track_detail(renderer_text(args.at(0)), include_analysis);
    auto found = co_await std::move(op);
    co_return answer(found);
}

Reply analysis(TrackLibrary lib, Args args) {
    auto op = lib.facade->get_track_analysis(renderer_text(args.at(0)));
    auto found = co_await std::move(op);
    co_return answer(found);
}

Reply rename(TrackLibrary lib, Args args) {
    auto name = args.arg<std::string>(1, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto op = lib.facade->rename_track(renderer_text(args.at(0)), std::move(*name));
    auto record = co_await std::move(op);
    co_return answer_as(record, [&](const auto& r) { return lib.facade->row(r); });
}

// 1, -1 or 0 as a JSON number (1.0 and -0 included); anything else is no rating.
std::optional<std::int8_t> rating_of(const Value& value) {
    const auto number = quarn_json::number_as_double(value);
    if (!number) return std::nullopt;
    if (*number == 1) return std::int8_t{1};
    if (*number == -1) return std::int8_t{-1};
    if (*number == 0) return std::int8_t{0};
    return std::nullopt;
}

Reply rate(TrackLibrary lib, Args args) {
    const auto rating = rating_of(args.at(1));
    if (!rating) co_return refusal("rating is invalid");
    auto op = lib.facade->rate_track(renderer_text(args.at(0)), *rating);
    auto record = co_await std::move(op);
    co_return answer_as(record, [&](const auto& r) { return lib.facade->row(r); });
}

// A removal of an id that names no track answers null: as "null", a call without an id would too.
Reply remove(TrackLibrary lib, Args args) {
    auto id = args.arg<std::string>(0, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto op = lib.facade->delete_track(std::move(*id));
    auto done = co_await std::move(op);
    if (!done) co_return refusal(done.error().display());
    co_return Value(nullptr);
}

// The row with this exact id in the list, when the list can be read.
quarn_library::error::Task<std::optional<quarn_contract::library::LibraryTrack>>
find_row(const TrackLibrary& lib, const std::string& id) {
    auto op = lib.facade->list_tracks();
    auto rows = co_await std::move(op);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows)
        if (row.id == id) co_return std::move(row);
    co_return std::nullopt;
}

Reply reveal(TrackLibrary lib, Args args) {
    auto op = lib.facade->track_audio_file(renderer_text(args.at(0)));
    auto audio = co_await std::move(op);
    if (!audio) co_return refusal(audio.error().display());
    co_return refusal(std::string(kNativeRequired));
}

// A track the library does not list is dragged as nothing (null), so an id is a text.
Reply drag_out(TrackLibrary lib, Args args) {
    auto id = args.arg<std::string>(0, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto finding = find_row(lib, *id);
    auto row = co_await std::move(finding);
    if (!row) co_return refusal(row.error().display());
    if (!*row) co_return Value(nullptr);
    auto op = lib.facade->track_audio_file(*id);
    auto audio = co_await std::move(op);
    if (!audio) co_return refusal(audio.error().display());
    co_return refusal(std::string(kNativeRequired));
}

Reply media_observed(TrackLibrary lib, Args args) {
    const std::string id = renderer_text(args.at(0));
    auto finding = find_row(lib, id);
    auto row = co_await std::move(finding);
    if (!row) co_return refusal(row.error().display());
    if (!*row) co_return refusal(quarn_library::service::unknown(id).display());
    auto logged = track_library::observed(**row, args.at(1));
    if (!logged) co_return refusal(std::move(logged.error()));
    co_return Value(nullptr);
}

// ---- Folders -----------------------------------------------------------------------------------

Reply folders(TrackLibrary lib, Args) {
    auto op = lib.facade->list_folders();
    auto list = co_await std::move(op);
    co_return answer(list);
}

Reply folder_create(TrackLibrary lib, Args args) {
    auto name = args.arg<std::string>(0, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto op = lib.facade->create_folder(std::move(*name));
    auto made = co_await std::move(op);
    co_return answer_as(made, views::to_renderer_folder);
}

Reply folder_rename(TrackLibrary lib, Args args) {
    auto name = args.arg<std::string>(1, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto op = lib.facade->rename_folder(renderer_text(args.at(0)), std::move(*name));
    auto renamed = co_await std::move(op);
    co_return answer_as(renamed, views::to_renderer_folder);
}

Reply folder_remove(TrackLibrary lib, Args args) {
    auto op = lib.facade->remove_folder(renderer_text(args.at(0)));
    auto snapshot = co_await std::move(op);
    co_return answer(snapshot);
}

Reply move_to_folder(TrackLibrary lib, Args args) {
    auto folder = args.opt<std::string>(1, "folderId");
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto op = lib.facade->move_track_to_folder(renderer_text(args.at(0)), std::move(*folder));
    auto record = co_await std::move(op);
    co_return answer_as(record, [&](const auto& r) { return lib.facade->row(r); });
}

// ---- Prompt history ----------------------------------------------------------------------------

Reply prompts(TrackLibrary lib, Args) {
    auto op = lib.facade->list_prompts();
    auto list = co_await std::move(op);
    co_return answer(list);
}

Reply prompt_star(TrackLibrary lib, Args args) {
    auto starred = args.arg<bool>(1, "starred");
    if (!starred) co_return std::unexpected(std::move(starred.error()));
    auto op = lib.facade->star_prompt(renderer_text(args.at(0)), *starred);
    auto entry = co_await std::move(op);
    co_return answer_as(entry, views::to_renderer_prompt);
}

// Removing an entry that is not there answers null, so an id is a text.
Reply prompt_remove(TrackLibrary lib, Args args) {
    auto id = args.arg<std::string>(0, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto op = lib.facade->remove_prompt(std::move(*id));
    auto removed = co_await std::move(op);
    if (!removed) co_return refusal(removed.error().display());
    co_return Value(nullptr);
}

Reply prompts_clear(TrackLibrary lib, Args) {
    auto op = lib.facade->clear_prompts();
    auto cleared = co_await std::move(op);
    co_return answer_as(cleared, [](std::size_t n) { return static_cast<std::uint64_t>(n); });
}

struct Channel {
    std::string_view name;
    Reply (*handler)(TrackLibrary, Args);
    bool owner_only = false; // deletes for good
};

// The registration order of the library's own channels, after "library:list".
constexpr Channel kChannels[] = {
    {"library:detail", &detail},
    {"library:rename", &rename},
    {"library:rate", &rate},
    {"library:folders", &folders},
    {"library:folder-create", &folder_create},
    {"library:folder-rename", &folder_rename},
    {"library:folder-remove", &folder_remove, true},
    {"library:move-to-folder", &move_to_folder},
    {"library:remove", &remove, true},
    {"library:prompts", &prompts},
    {"library:prompt-star", &prompt_star},
    {"library:prompt-remove", &prompt_remove, true},
    {"library:prompts-clear", &prompts_clear, true},
    {"library:analysis", &analysis},
    {"library:media-observed", &media_observed},
    {"library:reveal", &reveal},
    {"library:dragOut", &drag_out},
};

} // namespace

RegisterResult on(Registry& registry, std::string_view channel, const TrackLibrary& handle,
                  Handler handler) {
    return registry.register_handler(
        channel, [lib = handle, handler = std::move(handler)](CallContext, Args args) {
            return handler(lib, std::move(args));
        });
}

RegisterResult on_owner_only(Registry& registry, std::string_view channel,
                             const TrackLibrary& handle, Handler handler) {
    return registry.register_handler(
        channel, [lib = handle, handler = std::move(handler)](CallContext ctx, Args args) {
            if (auto refusal = agent::refuse(ctx)) return refused(std::move(refusal->message));
            return handler(lib, std::move(args));
        });
}

RegisterResult register_from(Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library || !deps.track_library->library) return {};
    const auto handle = TrackLibrary::of_host(*deps.track_library);
    auto listed =
        registry.register_text_handler("library:list", [lib = handle](CallContext, Args args) {
            return list(lib, std::move(args));
        });
    if (!listed) return listed;
    for (const auto& c : kChannels) {
        auto done = c.owner_only ? on_owner_only(registry, c.name, handle, c.handler)
                                 : on(registry, c.name, handle, c.handler);
        if (!done) return done;
    }
    if (auto done = library_curation::register_from(registry, handle); !done) return done;

    for (auto next : {&sections::register_from, &playlists::register_from,
                      &workspaces::register_from, &personas::register_from})
        if (auto done = next(registry, deps); !done) return done;
    return {};
}

} // namespace quarn_core::wiring::library
