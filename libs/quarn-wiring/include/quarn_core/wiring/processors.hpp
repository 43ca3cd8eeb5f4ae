#pragma once
// "processors:settings": the analysis processor settings (defaults, providers, acknowledgements)
// from the processor host once the engine runtime's boot has started it, and before that the
// installed processor packs and the built-in providers with no defaults and no acknowledgements.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_plugins/paths.hpp"
#include "quarn_processors/host.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::processors {

inline constexpr std::string_view kLogTarget = "quarn_core::wiring::processors";

// The installed packs of one plug-in store, as the processor views read them. A store that
// cannot be listed is logged ("installed plugins could not be listed") and lists nothing.
class Installed final : public quarn_processors::host::InstalledProcessors {
public:
    explicit Installed(quarn_plugins::paths::PluginStore store) : store_(std::move(store)) {}
    std::vector<quarn_contract::contract::InstalledPlugin> list_installed() const override;
    std::optional<quarn_sdk::manifest::PluginManifest>
    read_installed_manifest(std::string_view plugin_id, std::string_view version) const override;

private:
    quarn_plugins::paths::PluginStore store_;
};

// Registers nothing without the track library, whose slot carries the processor host.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::processors
