#pragma once
// Folders of the library document: the record, the display order and the clean-up of the
// "folders" array when the document is read. (The folder operations of the library organisation
// build on these.)
#include "quarn_library/json.hpp"

#include "quarn_json/codec.hpp"

#include <optional>
#include <string>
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
    static constexpr auto json_fields() {
        using F = FolderRecord;
        return std::tuple{field("id", &F::id), field("name", &F::name),
                          field("createdAt", &F::created_at), field("sortOrder", &F::sort_order),
                          field("parentId", &F::parent_id)};
    }
};

// Display order: sortOrder, then the names lower-cased (full Unicode mapping) in code point
// order, then createdAt; a NaN ties at its step. Negative, zero or positive like strcmp.
int compare(const FolderRecord& a, const FolderRecord& b);

// A copy in display order (stable).
std::vector<FolderRecord> sort_folders(const std::vector<FolderRecord>& folders);

// Gives the folders the sort orders 0..n-1 in display order; the list order stays.
void compact_folder_order(std::vector<FolderRecord>& folders);

// The clean folder list of a document's "folders" value (absent or not an array: none). Entries
// that are not objects, lack a finite createdAt, a non-blank id (first one wins), a whole
// sortOrder within 0..2^53-1 or a name of 1 to 80 UTF-16 units after trimming are dropped;
// parents that name no folder or close a loop are removed; sort orders become 0..n-1; the result
// is in display order. Never fails.
std::vector<FolderRecord> normalize_folders(const json::Json* folders);

} // namespace quarn_library::folders
