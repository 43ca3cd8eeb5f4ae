#include "record_identity.hpp"

namespace quarn_library::store::internal {

namespace {

bool same_optional(const std::optional<json::Json>& a, const std::optional<json::Json>& b) {
    return a.has_value() == b.has_value() && (!a || identical(*a, *b));
}

bool same_lineage(const lineage::TrackLineage& a, const lineage::TrackLineage& b) {
    if (a.region.has_value() != b.region.has_value()) return false;
    if (a.region && (!same_bits(a.region->start_sec, b.region->start_sec) ||
                     !same_bits(a.region->end_sec, b.region->end_sec)))
        return false;
    return a.parent_id == b.parent_id && a.operation == b.operation &&
           same_bits(a.strength, b.strength) && a.source_sha256 == b.source_sha256 &&
           a.parent_removed == b.parent_removed && same_optional(a.request, b.request);
}

} // namespace

bool identical(const json::Json& a, const json::Json& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case boost::json::kind::null:
        return true;
    case boost::json::kind::bool_:
        return a.get_bool() == b.get_bool();
    case boost::json::kind::int64:
        return a.get_int64() == b.get_int64();
    case boost::json::kind::uint64:
        return a.get_uint64() == b.get_uint64();
    case boost::json::kind::double_:
        return same_bits(a.get_double(), b.get_double());
    case boost::json::kind::string:
        return a.get_string() == b.get_string();
    case boost::json::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!identical(x[i], y[i])) return false;
        return true;
    }
    case boost::json::kind::object:
        return identical(a.get_object(), b.get_object());
    }
    return false;
}

bool identical(const json::JsonMap& a, const json::JsonMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->key() != j->key() || !identical(i->value(), j->value())) return false;
    return true;
}

bool identical(const TrackRecord& a, const TrackRecord& b) {
    if (a.id != b.id || !same_bits(a.created_at.value(), b.created_at.value()) ||
        !same_bits(a.updated_at.value(), b.updated_at.value()) || a.name != b.name ||
        a.prompt != b.prompt || a.lyrics != b.lyrics ||
        !same_bits(a.requested_duration_sec, b.requested_duration_sec) ||
        !same_bits(a.duration_sec, b.duration_sec) || a.file_path != b.file_path ||
        a.format != b.format || a.preset != b.preset || a.engine_plugin_id != b.engine_plugin_id ||
        a.engine_plugin_version != b.engine_plugin_version ||
        a.generation_job_id != b.generation_job_id || !same_bits(a.seed, b.seed) ||
        !same_bits(a.rating.value(), b.rating.value()) || a.tags != b.tags ||
        a.cover_path != b.cover_path || a.folder_id != b.folder_id ||
        !same_bits(a.trashed_at, b.trashed_at))
        return false;
    if (a.lineage.has_value() != b.lineage.has_value()) return false;
    if (a.lineage && !same_lineage(*a.lineage, *b.lineage)) return false;
    return same_optional(a.audio, b.audio) && same_optional(a.config, b.config) &&
           identical(a.extra, b.extra);
}

bool identical(const folders::FolderRecord& a, const folders::FolderRecord& b) {
    return a.id == b.id && a.name == b.name && same_bits(a.created_at, b.created_at) &&
           same_bits(a.sort_order, b.sort_order) && a.parent_id == b.parent_id;
}

bool identical(const prompts::PromptRecord& a, const prompts::PromptRecord& b) {
    return a.id == b.id && a.text == b.text && same_bits(a.first_used_at, b.first_used_at) &&
           same_bits(a.last_used_at, b.last_used_at) && same_bits(a.use_count, b.use_count) &&
           a.starred == b.starred;
}

} // namespace quarn_library::store::internal
