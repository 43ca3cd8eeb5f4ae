// The workspace operations of the facade.
#include "quarn_library/service.hpp"

#include <algorithm>

namespace quarn_library::service {

namespace {

using store::Change;
using workspaces::model::known_folders;
using workspaces::model::user_workspace_name;

} // namespace

Task<Unit> Library::workspace_edit_erased(
    std::function<Result<bool>(WorkspacesDoc&, const FolderIds&, double)> edit) {
    auto s = co_await store();
    auto folders = co_await s->list_folders();
    if (!folders) co_return std::unexpected(std::move(folders.error()));
    FolderIds existing;
    existing.reserve(folders->size());
    for (auto& f : *folders)
        existing.insert(std::move(f.id));
    const double now = s->now();
    auto change = [&](WorkspacesDoc& doc) -> Result<Change<Unit>> {
        const bool pruned = doc.prune(existing, now);
        auto edited = edit(doc, existing, now);
        if (!edited) return std::unexpected(std::move(edited.error()));
        return Change<Unit>{Unit{}, pruned || *edited};
    };
    co_return co_await workspaces_->mutate<Unit>(change);
}

Task<std::vector<WorkspaceRecord>> Library::list_workspaces() {
    auto all = [](WorkspacesDoc& doc, const FolderIds&,
                  double) -> Result<Change<std::vector<WorkspaceRecord>>> {
        return Change<std::vector<WorkspaceRecord>>{doc.workspaces, false};
    };
    co_return co_await workspace_edit<std::vector<WorkspaceRecord>>(all);
}

Task<WorkspaceRecord> Library::create_workspace(std::string requested, WorkspaceSpec spec) {
    auto name = user_workspace_name(requested);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto view = spec.checked();
    if (!view) co_return std::unexpected(std::move(view.error()));
    auto s = co_await store();
    std::string id = s->mint_id();
    auto create = [&](WorkspacesDoc& doc, const FolderIds& existing,
                      double now) -> Result<Change<WorkspaceRecord>> {
        if (auto unique = doc.unique_name(*name); !unique)
            return std::unexpected(std::move(unique.error()));
        if (auto known = known_folders(*view, existing); !known)
            return std::unexpected(std::move(known.error()));
        if (doc.workspaces.size() >= workspaces::model::kMaxWorkspaces)
            return error::fail("the Library holds at most 50 workspaces");
        WorkspaceRecord record{id, *name, now, now, *view};
        doc.workspaces.push_back(record);
        return Change<WorkspaceRecord>{std::move(record), true};
    };
    co_return co_await workspace_edit<WorkspaceRecord>(create);
}

Task<WorkspaceRecord> Library::rename_workspace(std::string id, std::string requested) {
    auto name = user_workspace_name(requested);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto rename = [&](WorkspacesDoc& doc, const FolderIds&,
                      double now) -> Result<Change<WorkspaceRecord>> {
        if (auto unique = doc.unique_name(*name, id); !unique)
            return std::unexpected(std::move(unique.error()));
        auto record = doc.get_mut(id);
        if (!record) return std::unexpected(std::move(record.error()));
        WorkspaceRecord& w = **record;
        if (w.name == *name) return Change<WorkspaceRecord>{w, false};
        w.name = *name;
        w.updated_at = now;
        return Change<WorkspaceRecord>{w, true};
    };
    co_return co_await workspace_edit<WorkspaceRecord>(rename);
}

Task<WorkspaceRecord> Library::update_workspace(std::string id, WorkspaceSpec spec) {
    auto view = spec.checked();
    if (!view) co_return std::unexpected(std::move(view.error()));
    auto update = [&](WorkspacesDoc& doc, const FolderIds& existing,
                      double now) -> Result<Change<WorkspaceRecord>> {
        // A missing folder is reported even when the id names no workspace.
        if (auto known = known_folders(*view, existing); !known)
            return std::unexpected(std::move(known.error()));
        auto record = doc.get_mut(id);
        if (!record) return std::unexpected(std::move(record.error()));
        WorkspaceRecord& w = **record;
        if (w.spec == *view) return Change<WorkspaceRecord>{w, false};
        w.spec = *view;
        w.updated_at = now;
        return Change<WorkspaceRecord>{w, true};
    };
    co_return co_await workspace_edit<WorkspaceRecord>(update);
}

Task<WorkspaceRecord> Library::delete_workspace(std::string id) {
    auto remove = [&](WorkspacesDoc& doc, const FolderIds&,
                      double) -> Result<Change<WorkspaceRecord>> {
        auto it = std::find_if(doc.workspaces.begin(), doc.workspaces.end(),
                               [&](const WorkspaceRecord& w) { return w.id == id; });
        if (it == doc.workspaces.end())
            return std::unexpected(workspaces::model::unknown_workspace(id));
        WorkspaceRecord removed = std::move(*it);
        doc.workspaces.erase(it);
        return Change<WorkspaceRecord>{std::move(removed), true};
    };
    co_return co_await workspace_edit<WorkspaceRecord>(remove);
}

} // namespace quarn_library::service
