#include "quarn_core/wiring/boot_store.hpp"

namespace quarn_core::wiring::boot {

std::expected<quarn_plugins::paths::PluginStore, std::string>
plugin_store(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage) {
    auto heavy = storage.heavy_data_root();
    if (!heavy) return std::unexpected(heavy.error().display());
    return quarn_plugins::paths::PluginStore(
        quarn_plugins::paths::PluginPaths::from_env_or(*heavy),
        quarn_plugins::HostCompatibility{deps.identity.version, std::nullopt,
                                         deps.identity.packaged});
}

} // namespace quarn_core::wiring::boot
