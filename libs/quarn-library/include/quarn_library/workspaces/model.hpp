#pragma once
// Workspaces: named, saved views of the library (a take filter, a selection of folders and a flag
// for takes in no folder), kept in "workspaces.json" in the tracks root. The document, its
// records and the pure rules: the name rule, the view check, uniqueness, the load-time clean-up
// and the pruning of folders that no longer exist. Applying a view to the takes is not here.
#include "quarn_library/curation.hpp"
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

namespace quarn_library::workspaces::model {

using quarn_json::field;

inline constexpr std::string_view kFileName = "workspaces.json";
inline constexpr std::size_t kMaxNameUnits = quarn_contract::names::kMaxUnits; // the one cap
inline constexpr std::size_t kMaxWorkspaces = 50;
// The most bytes of "workspaces.json" that are read or written: 50 views, each with thousands of
// folders.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{16} << 20;

// The view. Every key may be absent: the default filter (scope "live"), no folders, unfiled
// false.
struct WorkspaceSpec {
    curation::TakeFilter filter;
    std::vector<std::string> folder_ids;
    bool unfiled = false;

    friend bool operator==(const WorkspaceSpec&, const WorkspaceSpec&) = default;

    // The filter's own check, then empty folder ids and repeats removed (order kept). Whether
    // the folders exist is not tested here.
    error::Result<WorkspaceSpec> checked() const;

    static constexpr std::string_view json_name = "WorkspaceSpec";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using S = WorkspaceSpec;
        return quarn_json::Fields{field("filter", &S::filter).defaulted(),
                                  field("folderIds", &S::folder_ids).defaulted(),
                                  field("unfiled", &S::unfiled).defaulted()};
    }
};

// One workspace; the view's keys stand in the same JSON object after the record's own.
struct WorkspaceRecord {
    std::string id;
    std::string name;
    double created_at = 0; // milliseconds since the Unix epoch
    double updated_at = 0; // last change of name or view
    WorkspaceSpec spec;

    friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;

    static constexpr std::string_view json_name = "WorkspaceRecord";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using W = WorkspaceRecord;
        return quarn_json::Fields{
            field("id", &W::id),
            field("name", &W::name),
            field("createdAt", &W::created_at),
            field("updatedAt", &W::updated_at),
            field("filter", &W::spec, &WorkspaceSpec::filter).defaulted(),
            field("folderIds", &W::spec, &WorkspaceSpec::folder_ids).defaulted(),
            field("unfiled", &W::spec, &WorkspaceSpec::unfiled).defaulted()};
    }
};

struct WorkspacesDoc {
    std::uint8_t version = 1;
    std::vector<WorkspaceRecord> workspaces; // creation order, at most 50

    friend bool operator==(const WorkspacesDoc&, const WorkspacesDoc&) = default;

    // "a workspace named \"<name>\" already exists" when a workspace other than `ignore_id` has
    // the name in any letter case (full lower-casing).
    error::Result<void> unique_name(std::string_view name,
                                    std::optional<std::string_view> ignore_id = {}) const;
    // The first workspace with the id, or "unknown workspace <id>".
    error::Result<WorkspaceRecord*> get_mut(std::string_view id);
    // Removes from every view the folders not in `existing`; a workspace that lost one gets
    // updatedAt = now. Whether any changed.
    bool prune(const std::unordered_set<std::string>& existing, double now);
    // Workspaces whose name fails the name rule, whose view fails its check, whose id is empty or
    // seen before, or whose name (lower-cased) was taken by an earlier one are dropped; names
    // and views are stored cleaned; the first 50 stay; the version becomes 1.
    WorkspacesDoc normalized() const;

    static constexpr std::string_view json_name = "WorkspacesDoc";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("version", &WorkspacesDoc::version),
                                  field("workspaces", &WorkspacesDoc::workspaces)};
    }
};

// The requested name trimmed (the renderer's trim): "workspace name is required", "workspace
// name must be 80 characters or fewer", or "\"<name>\" is reserved by the Library" for "all" in
// any ASCII letter case.
error::Result<std::string> workspace_name(std::string_view requested);
// The rule for a name the user asks for: the one rule of names (quarn_contract::names::cleaned:
// no hidden character), then workspace_name. Stored names are read with workspace_name alone, so
// that no workspace is lost to this rule.
error::Result<std::string> user_workspace_name(std::string_view requested);

// "unknown folder <id>" for the view's first folder that is not in `existing`.
error::Result<void> known_folders(const WorkspaceSpec& spec,
                                  const std::unordered_set<std::string>& existing);

// "unknown workspace <id>".
error::LibraryError unknown_workspace(std::string_view id);

} // namespace quarn_library::workspaces::model

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::workspaces::model::WorkspaceRecord);
