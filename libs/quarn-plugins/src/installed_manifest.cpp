#include "quarn_json/utf8.hpp"
#include "quarn_plugins/paths.hpp"

#include "fs_util.hpp"
#include "quarn_storage/read_file.hpp"

namespace quarn_plugins::paths {

std::optional<PluginManifest>
PluginStore::read_installed_manifest_unchecked(std::string_view id,
                                               std::string_view version) const {
    auto dir = paths_.version_dir(id, version);
    if (!dir) return std::nullopt;
    auto bytes = quarn_storage::read_document(*dir / std::string(kManifestFile), kMaxManifestBytes);
    if (!bytes || !quarn_json::utf8::is_valid(*bytes)) return std::nullopt;
    auto manifest = quarn_sdk::manifest::read_manifest_text(*bytes);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

std::optional<PluginManifest> PluginStore::read_installed_manifest(std::string_view id,
                                                                   std::string_view version) const {
    auto manifest = read_installed_manifest_unchecked(id, version);
    if (!manifest || !host_compatibility::is_host_compatible(*manifest, host_)) return std::nullopt;
    return manifest;
}

} // namespace quarn_plugins::paths
