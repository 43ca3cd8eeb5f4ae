#include "quarn_core/wiring/library_curation.hpp"

#include "quarn_core/wiring/library.hpp"

#include "quarn_library/curation.hpp"
#include "quarn_library/service.hpp"

namespace quarn_core::wiring::library_curation {

namespace {

using library::answer;
using library::Reply;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::Registry;
using track_library::renderer_text;
using track_library::TrackLibrary;
namespace curation = quarn_library::curation;

// The second argument is read before the id, so a bad value is reported whatever the id names. An
// id is the renderer's String() of the argument: one that names no track is "unknown track <id>".
Reply set_like(TrackLibrary lib, Args args) {
    auto like = args.arg<curation::LikeState>(1, "like");
    if (!like) co_return std::unexpected(std::move(like.error()));
    auto op = lib.facade->set_like(renderer_text(args.at(0)), *like);
    auto row = co_await std::move(op);
    co_return answer(row);
}

Reply set_tags(TrackLibrary lib, Args args) {
    auto tags = args.arg<std::vector<std::string>>(1, "tags");
    if (!tags) co_return std::unexpected(std::move(tags.error()));
    auto op = lib.facade->set_tags(renderer_text(args.at(0)), std::move(*tags));
    auto row = co_await std::move(op);
    co_return answer(row);
}

Reply add_tag(TrackLibrary lib, Args args) {
    auto tag = args.arg<std::string>(1, "tag");
    if (!tag) co_return std::unexpected(std::move(tag.error()));
    auto op = lib.facade->add_tag(renderer_text(args.at(0)), std::move(*tag));
    auto row = co_await std::move(op);
    co_return answer(row);
}

Reply remove_tag(TrackLibrary lib, Args args) {
    auto tag = args.arg<std::string>(1, "tag");
    if (!tag) co_return std::unexpected(std::move(tag.error()));
    auto op = lib.facade->remove_tag(renderer_text(args.at(0)), std::move(*tag));
    auto row = co_await std::move(op);
    co_return answer(row);
}

Reply tag_counts(TrackLibrary lib, Args) {
    auto op = lib.facade->tag_counts();
    auto counts = co_await std::move(op);
    co_return answer(counts);
}

Reply trash(TrackLibrary lib, Args args) {
    auto op = lib.facade->trash_track(renderer_text(args.at(0)));
    auto row = co_await std::move(op);
    co_return answer(row);
}

Reply restore(TrackLibrary lib, Args args) {
    auto op = lib.facade->restore_track(renderer_text(args.at(0)));
    auto row = co_await std::move(op);
    co_return answer(row);
}

// Absent or null: every live take. The Core keeps no filter between calls.
Reply filter(TrackLibrary lib, Args args) {
    auto given = args.opt<curation::TakeFilter>(0, "filter");
    if (!given) co_return std::unexpected(std::move(given.error()));
    auto op = lib.facade->filter(given->value_or(curation::TakeFilter{}));
    auto rows = co_await std::move(op);
    co_return answer(rows);
}

Reply empty_trash_confirm(TrackLibrary lib, Args) {
    auto op = lib.facade->empty_trash_confirm();
    auto confirm = co_await std::move(op);
    co_return answer(confirm);
}

Reply empty_trash(TrackLibrary lib, Args args) {
    auto token = args.arg<std::string>(0, "token");
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto op = lib.facade->empty_trash(std::move(*token));
    auto outcome = co_await std::move(op);
    co_return answer(outcome);
}

Reply lineage(TrackLibrary lib, Args args) {
    auto op = lib.facade->track_lineage(renderer_text(args.at(0)));
    auto view = co_await std::move(op);
    co_return answer(view);
}

// Registered straight with the registry: the same as `library::on`.
std::expected<void, quarn_core::registry::RegistryError>
direct(Registry& registry, std::string_view channel, const TrackLibrary& handle,
       Reply (*handler)(TrackLibrary, Args)) {
    return registry.register_handler(channel, [lib = handle, handler](CallContext, Args args) {
        return handler(lib, std::move(args));
    });
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError> register_from(Registry& registry,
                                                                       const TrackLibrary& handle) {
    const std::pair<std::string_view, Reply (*)(TrackLibrary, Args)> direct_channels[] = {
        {"library:setLike", &set_like},     {"library:setTags", &set_tags},
        {"library:addTag", &add_tag},       {"library:removeTag", &remove_tag},
        {"library:tagCounts", &tag_counts}, {"library:trash", &trash},
    };
    for (const auto& [name, handler] : direct_channels)
        if (auto done = direct(registry, name, handle, handler); !done) return done;
    for (const auto& [name, handler] :
         {std::pair{"library:restore", &restore}, std::pair{"library:filter", &filter},
          std::pair{"library:emptyTrashConfirm", &empty_trash_confirm}}) {
        if (auto done = library::on(registry, name, handle, handler); !done) return done;
    }
    // Emptying deletes for good: not for a caller with the agent token.
    if (auto done = library::on_owner_only(registry, "library:emptyTrash", handle, &empty_trash);
        !done)
        return done;
    return library::on(registry, "library:lineage", handle, &lineage);
}

} // namespace quarn_core::wiring::library_curation
