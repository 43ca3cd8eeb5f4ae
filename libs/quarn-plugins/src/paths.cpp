#include "quarn_plugins/paths.hpp"

namespace quarn_plugins::paths {

PluginPaths::PluginPaths(std::filesystem::path root) : root_(std::move(root)) {}

PluginPaths PluginPaths::from_env_or(const std::filesystem::path& base,
                                     const quarn_storage::endpoints::EnvLookup& env) {
    if (auto dir = env("QUARN_PLUGINS_DIR"); dir && !dir->empty()) return PluginPaths(*dir);
    return PluginPaths(base / "plugins");
}

Result<std::filesystem::path> PluginPaths::plugin_dir(std::string_view id) const {
    auto dir = quarn_sdk::pack_dirs::pack_dir(root_, id);
    if (!dir) return std::unexpected(PluginError::invalid_segment(dir.error()));
    return std::move(*dir);
}

Result<std::filesystem::path> PluginPaths::version_dir(std::string_view id,
                                                       std::string_view version) const {
    auto dir = quarn_sdk::pack_dirs::version_dir(root_, id, version);
    if (!dir) return std::unexpected(PluginError::invalid_segment(dir.error()));
    return std::move(*dir);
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
