// Workspaces: the model rules and the store of "workspaces.json".
#include "quarn_library/workspaces/model.hpp"
#include "quarn_library/workspaces/store.hpp"

#include "doc_store_impl.hpp"

#include "quarn_library/folders.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"

#include <algorithm>

namespace quarn_library::workspaces::model {

using quarn_contract::unicode::to_lower;

error::LibraryError unknown_workspace(std::string_view id) {
    return error::LibraryError::msg("unknown workspace " + std::string(id));
}

error::Result<std::string> workspace_name(std::string_view requested) {
    const std::string_view name = quarn_contract::jsstr::js_trim(requested);
    if (name.empty()) return error::fail("workspace name is required");
    if (quarn_contract::names::over_cap(name))
        return error::fail("workspace name must be 80 characters or fewer");
    // Only the word itself, in any ASCII letter case.
    const bool reserved = name.size() == 3 && (name[0] | 0x20) == 'a' && (name[1] | 0x20) == 'l' &&
                          (name[2] | 0x20) == 'l';
    if (reserved) return error::fail("\"" + std::string(name) + "\" is reserved by the Library");
    return std::string(name);
}

error::Result<std::string> user_workspace_name(std::string_view requested) {
    return workspace_name(quarn_contract::names::cleaned(requested));
}

error::Result<WorkspaceSpec> WorkspaceSpec::checked() const {
    if (auto ok = filter.validate(); !ok) return std::unexpected(std::move(ok.error()));
    WorkspaceSpec out{filter, {}, unfiled};
    std::unordered_set<std::string_view> seen;
    for (const auto& id : folder_ids)
        if (!id.empty() && seen.insert(id).second) out.folder_ids.push_back(id);
    return out;
}

error::Result<void> known_folders(const WorkspaceSpec& spec,
                                  const std::unordered_set<std::string>& existing) {
    for (const auto& id : spec.folder_ids)
        if (!existing.contains(id)) return std::unexpected(folders::unknown_folder(id));
    return {};
}

error::Result<void> WorkspacesDoc::unique_name(std::string_view name,
                                               std::optional<std::string_view> ignore_id) const {
    const std::string wanted = to_lower(name);
    for (const auto& w : workspaces) {
        if (ignore_id && w.id == *ignore_id) continue;
        if (to_lower(w.name) == wanted)
            return error::fail("a workspace named \"" + std::string(name) + "\" already exists");
    }
    return {};
}

error::Result<WorkspaceRecord*> WorkspacesDoc::get_mut(std::string_view id) {
    for (auto& w : workspaces)
        if (w.id == id) return &w;
    return std::unexpected(unknown_workspace(id));
}

bool WorkspacesDoc::prune(const std::unordered_set<std::string>& existing, double now) {
    bool any = false;
    for (auto& w : workspaces) {
        const auto removed = std::erase_if(
            w.spec.folder_ids, [&](const std::string& id) { return !existing.contains(id); });
        if (removed == 0) continue;
        w.updated_at = now;
        any = true;
    }
    return any;
}

WorkspacesDoc WorkspacesDoc::normalized() const {
    WorkspacesDoc out;
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> names;
    for (const auto& w : workspaces) {
        auto name = workspace_name(w.name);
        if (!name) continue;
        auto spec = w.spec.checked();
        if (!spec || w.id.empty()) continue;
        if (!ids.insert(w.id).second) continue;
        if (!names.insert(to_lower(*name)).second) continue;
        out.workspaces.push_back(
            WorkspaceRecord{w.id, std::move(*name), w.created_at, w.updated_at, std::move(*spec)});
    }
    if (out.workspaces.size() > kMaxWorkspaces) out.workspaces.resize(kMaxWorkspaces);
    out.version = 1;
    return out;
}

} // namespace quarn_library::workspaces::model

namespace quarn_library::doc_store {
template struct LibraryCodec<workspaces::model::WorkspacesDoc>;
} // namespace quarn_library::doc_store
