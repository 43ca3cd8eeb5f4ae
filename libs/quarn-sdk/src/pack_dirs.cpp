#include "quarn_sdk/pack_dirs.hpp"

#include "quarn_json/ascii.hpp"

#include <string>

namespace quarn_sdk::pack_dirs {

bool is_safe_segment(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    if (!quarn_json::ascii::is_alnum(s.front())) return false;
    for (char c : s.substr(1)) {
        if (!quarn_json::ascii::is_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_')
            return false;
    }
    return s.find("..") == std::string_view::npos;
}

DirResult pack_dir(const std::filesystem::path& root, std::string_view id) {
    if (!is_safe_segment(id)) return std::unexpected(std::string_view("id"));
    return root / std::string(id);
}

DirResult version_dir(const std::filesystem::path& root, std::string_view id,
                      std::string_view version) {
    if (!is_safe_segment(version) || version.ends_with(kStagingSuffix))
        return std::unexpected(std::string_view("version"));
    auto dir = pack_dir(root, id);
    if (!dir) return dir;
    return *dir / std::string(version);
}

} // namespace quarn_sdk::pack_dirs
