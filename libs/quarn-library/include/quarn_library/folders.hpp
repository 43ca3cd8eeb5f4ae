#pragma once
// Folders of the library document: the record, the name rules, the display order, the operations
// that create, rename and delete folders and move a track in or out of one, and the clean-up of
// the "folders" array when the document is read. Every operation is a plain function over the
// document's lists; the caller runs it inside the store's document change, which writes the
// document only when the operation reports a change. A failing operation changes nothing.
#include "quarn_library/error.hpp"
#include "quarn_library/json.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_json/codec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::folders {

using quarn_json::field;

struct FolderRecord {
    std::string id;
    std::string name;
    double created_at = 0; // milliseconds since the Unix epoch
    double sort_order = 0; // a whole number, 0 to 2^53 - 1
    std::optional<std::string> parent_id;

    static constexpr std::string_view json_name = "FolderRecord";
    template <class = void> static constexpr auto json_fields() {
        using F = FolderRecord;
        return quarn_json::Fields{
            field("id", &F::id), field("name", &F::name), field("createdAt", &F::created_at),
            field("sortOrder", &F::sort_order), field("parentId", &F::parent_id)};
    }
};

inline constexpr std::size_t kMaxNameUnits = quarn_contract::names::kMaxUnits; // the one cap
inline constexpr double kMaxSortOrder = 9007199254740991.0;                    // 2^53 - 1

// The requested name trimmed (the renderer's trim): "folder name is required" when nothing is
// left, "folder name must be 80 characters or fewer" above 80 UTF-16 units.
error::Result<std::string> folder_name(std::string_view requested);
// The rule for a name the user asks for: the one rule of names (quarn_contract::names::cleaned:
// no hidden character), then folder_name, then
// "\"<name>\" is reserved by the Library" for "no folder" and "all tracks" in any letter case
// (full lower-casing; inner spacing is not folded). Stored names are read with folder_name alone,
// so that no folder is lost to this rule.
error::Result<std::string> user_folder_name(std::string_view requested);
// "a folder named \"<name>\" already exists" when another folder (not `ignore_id`) has the name
// in any letter case.
error::Result<void> assert_unique_folder_name(const std::vector<FolderRecord>& folders,
                                              std::string_view name,
                                              std::optional<std::string_view> ignore_id = {});

// Display order: sortOrder, then the names lower-cased (full Unicode mapping) in code point
// order, then createdAt; a NaN ties at its step. Negative, zero or positive like strcmp.
int compare(const FolderRecord& a, const FolderRecord& b);

// A copy in display order (stable).
std::vector<FolderRecord> sort_folders(const std::vector<FolderRecord>& folders);

// Gives the folders the sort orders 0..n-1 in display order; the list order stays.
void compact_folder_order(std::vector<FolderRecord>& folders);

// Appends a new top-level folder after the last in display order (renumbering all first when
// the last sort order is already 2^53 - 1) and returns it.
error::Result<FolderRecord> insert_folder(std::vector<FolderRecord>& folders,
                                          std::string_view requested, std::string id, double now);

struct Renamed {
    FolderRecord folder; // as it now stands
    bool changed = false;
};
// "unknown folder <id>", then the user name rule, then uniqueness (the folder itself ignored, so
// a change of letter case alone is allowed). The same name byte for byte changes nothing.
error::Result<Renamed> update_folder_name(std::vector<FolderRecord>& folders, std::string_view id,
                                          std::string_view requested);

// Removes the folder: its children move up to its parent, its tracks lose their folder and get
// updatedAt = now. Sort orders are not compacted. "unknown folder <id>" when there is none.
error::Result<FolderRecord> delete_folder(std::vector<FolderRecord>& folders,
                                          std::vector<store::TrackRecord>& tracks,
                                          std::string_view id, double now);

// Puts the track in the folder (absent or empty: in none); updatedAt = now when that is a change.
// "unknown folder <id>" for a folder id that names no folder.
error::Result<bool> assign_track_folder(const std::vector<FolderRecord>& folders,
                                        store::TrackRecord& track,
                                        std::optional<std::string_view> folder_id, double now);

// "unknown folder <id>".
error::LibraryError unknown_folder(std::string_view id);

// The clean folder list of a document's "folders" value (absent or not an array: none). Entries
// that are not objects, lack a finite createdAt, a non-blank id (first one wins), a whole
// sortOrder within 0..2^53-1 or a name of 1 to 80 UTF-16 units after trimming are dropped;
// parents that name no folder or close a loop are removed; sort orders become 0..n-1; the result
// is in display order. Never fails.
//
// Parent repair visits the folders in list order, each on the list as repaired so far: a folder
// whose chain of parents runs into a loop loses its parent. Linear in the number of folders
// however deep the chains are.
std::vector<FolderRecord> normalize_folders(const json::Json* folders);

} // namespace quarn_library::folders
