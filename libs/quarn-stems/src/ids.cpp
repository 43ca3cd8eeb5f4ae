#include "quarn_stems/ids.hpp"

namespace quarn_stems::ids {

bool is_transform_job_id_str(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_stem_file_name(std::string_view text) {
    if (text.size() < 5 || text.size() > 36 || !text.ends_with(".wav")) return false;
    const std::string_view stem = text.substr(0, text.size() - 4);
    if (!(stem[0] >= 'a' && stem[0] <= 'z')) return false;
    for (const char c : stem) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace quarn_stems::ids
