#pragma once
// The plug-in store as the channels open it: one new store per call, over the plug-ins folder
// under the heavy data location (QUARN_PLUGINS_DIR when set), checking host compatibility only
// in a packaged build.
#include "quarn_core/wiring/deps.hpp"

#include "quarn_plugins/paths.hpp"
#include "quarn_storage/storage.hpp"

#include <expected>
#include <string>

namespace quarn_core::wiring::boot {

// The store, or the storage error's text when the heavy data location cannot be resolved.
std::expected<quarn_plugins::paths::PluginStore, std::string>
plugin_store(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage);

} // namespace quarn_core::wiring::boot
