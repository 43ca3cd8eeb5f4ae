#include "quarn_core/wiring/library_workspaces.hpp"

#include "library_calls.hpp"

#include <string>
#include <vector>

namespace quarn_core::wiring::library::workspaces {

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
using quarn_library::workspaces::model::WorkspaceRecord;
using quarn_library::workspaces::model::WorkspaceSpec;

// Typed arguments are read before the workspace id and before the facade is reached, so a
// refused argument changes nothing.
boost::asio::awaitable<Reply<std::vector<WorkspaceRecord>>> list(LibraryPtr library, CallContext,
                                                                 Args) {
    auto op = library->list_workspaces();
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<WorkspaceRecord>> create(LibraryPtr library, CallContext, Args args) {
    auto name = args.arg<std::string>(0, "name");
    if (!name) co_return std::unexpected(name.error());
    auto spec = args.arg<WorkspaceSpec>(1, kViewArgument);
    if (!spec) co_return std::unexpected(spec.error());
    auto op = library->create_workspace(std::move(*name), std::move(*spec));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<WorkspaceRecord>> rename(LibraryPtr library, CallContext, Args args) {
    auto name = args.arg<std::string>(1, "name");
    if (!name) co_return std::unexpected(name.error());
    auto op = library->rename_workspace(id_text(args, 0), std::move(*name));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<WorkspaceRecord>> update(LibraryPtr library, CallContext, Args args) {
    auto spec = args.arg<WorkspaceSpec>(1, kViewArgument);
    if (!spec) co_return std::unexpected(spec.error());
    auto op = library->update_workspace(id_text(args, 0), std::move(*spec));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<WorkspaceRecord>> remove(LibraryPtr library, CallContext ctx,
                                                      Args args) {
    if (auto refused = refuse_agent(ctx)) co_return std::unexpected(std::move(*refused));
    auto op = library->delete_workspace(id_text(args, 0));
    co_return reply(co_await std::move(op));
}

} // namespace

std::expected<void, RegistryError> register_from(Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    const Handle& h = deps.track_library;
    if (auto ok = on(registry, "library:workspaces", h, &list); !ok) return ok;
    if (auto ok = on(registry, "library:workspaceCreate", h, &create); !ok) return ok;
    if (auto ok = on(registry, "library:workspaceRename", h, &rename); !ok) return ok;
    if (auto ok = on(registry, "library:workspaceUpdate", h, &update); !ok) return ok;
    return on(registry, "library:workspaceDelete", h, &remove);
}

} // namespace quarn_core::wiring::library::workspaces
