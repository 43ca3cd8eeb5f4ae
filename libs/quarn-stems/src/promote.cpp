#include "quarn_stems/promote.hpp"

#include "promote/walk.hpp"

#include "quarn_stems/ids.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quarn_stems::promote {

quarn_json::Result<StemSetRecordV1> read_stem_set(const quarn_json::Value& value) {
    return quarn_json::from_value<StemSetRecordV1>(value);
}

quarn_json::Value stem_set_value(const StemSetRecordV1& record) {
    return quarn_json::to_value(record);
}

std::optional<StemRole> stem_role_from_str(std::string_view text) {
    return quarn_contract::sdk_types::from_wire<StemRole>(text);
}

bool valid_record(const quarn_json::Value& value, std::string_view folder_name,
                  std::string_view track_id) {
    const auto* o = value.if_object();
    if (!o) return false;
    const auto* schema = o->if_contains("schema");
    if (!schema || quarn_json::number_as_double(*schema) != 1.0) return false;
    const auto* id = o->if_contains("id");
    if (!id || !id->is_string() || id->get_string() != folder_name) return false;
    const auto* track = o->if_contains("trackId");
    if (!track || !track->is_string() || track->get_string() != track_id) return false;
    const auto* files = o->if_contains("files");
    if (!files || !files->is_array() || files->get_array().empty()) return false;
    for (const auto& f : files->get_array()) {
        const auto* entry = f.if_object();
        if (!entry) return false;
        const auto* role = entry->if_contains("role");
        if (!role || !role->is_string() || !stem_role_from_str(role->get_string())) return false;
        const auto* file = entry->if_contains("file");
        if (!file || !file->is_string() || !ids::is_stem_file_name(file->get_string()))
            return false;
    }
    return true;
}

namespace {

std::vector<std::string> folder_names(int stems) {
    std::vector<std::string> names;
    // A read that fails part way leaves the names read before it standing.
    for (const auto& entry : quarn_storage::tree::list_at(stems).entries)
        if (!entry.name.starts_with('.') && quarn_json::utf8::is_valid(entry.name))
            names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::vector<StemSetRecordV1> read_stem_sets(const std::filesystem::path& track_folder,
                                            std::string_view track_id) {
    std::vector<StemSetRecordV1> sets;
    quarn_storage::UniqueFd track(::open(track_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!track) return sets;
    quarn_storage::UniqueFd stems = walk::open_folder(track.get(), "stems");
    if (!stems) return sets;
    for (const auto& name : folder_names(stems.get())) {
        if (!ids::is_transform_job_id_str(name)) continue;
        quarn_storage::UniqueFd set = walk::open_folder(stems.get(), name.c_str());
        if (!set) continue; // a link, not a folder, or gone
        quarn_storage::UniqueFd record(
            ::openat(set.get(), "set.v1.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!record) continue;
        struct stat st {};
        if (::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = quarn_storage::read_document_fd(record.get(), kMaxSetRecordBytes);
        if (!text) continue;
        auto value = quarn_json::parse(*text);
        if (!value || !valid_record(*value, name, track_id)) continue;
        auto read = read_stem_set(*value);
        if (!read) continue;
        sets.push_back(std::move(*read));
    }
    // Newest first; the stable sort keeps equal times in name order.
    std::stable_sort(sets.begin(), sets.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    return sets;
}

} // namespace quarn_stems::promote
