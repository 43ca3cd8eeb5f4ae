#include "quarn_plugins/paths.hpp"

namespace quarn_plugins::paths {

bool is_safe_segment(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(s.front())) return false;
    for (char c : s.substr(1)) {
        if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    }
    return s.find("..") == std::string_view::npos;
}

PluginPaths::PluginPaths(std::filesystem::path root) : root_(std::move(root)) {}

PluginPaths PluginPaths::from_env_or(const std::filesystem::path& base,
                                     const quarn_storage::endpoints::EnvLookup& env) {
    if (auto dir = env("QUARN_PLUGINS_DIR"); dir && !dir->empty()) return PluginPaths(*dir);
    return PluginPaths(base / "plugins");
}

Result<std::filesystem::path> PluginPaths::plugin_dir(std::string_view id) const {
    if (!is_safe_segment(id)) return std::unexpected(PluginError::invalid_segment("id"));
    return root_ / std::string(id);
}

Result<std::filesystem::path> PluginPaths::version_dir(std::string_view id,
                                                       std::string_view version) const {
    if (!is_safe_segment(version) || version.ends_with(kStagingSuffix))
        return std::unexpected(PluginError::invalid_segment("version"));
    auto dir = plugin_dir(id);
    if (!dir) return dir;
    return *dir / std::string(version);
}

Result<std::filesystem::path> PluginPaths::pointer_path(std::string_view id) const {
    auto dir = plugin_dir(id);
    if (!dir) return dir;
    return *dir / std::string(kPointerFile);
}

PluginStore::PluginStore(PluginPaths paths, HostCompatibility host,
                         quarn_storage::clock::UnixMillis clock)
    : paths_(std::move(paths)), host_(std::move(host)), clock_(std::move(clock)) {}

} // namespace quarn_plugins::paths
