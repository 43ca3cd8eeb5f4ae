#pragma once
// Step 15: the nine processor channels. The five of `processor_settings` first, then
// "processors:results" (a track's stored results), "processors:settings" (defaults, providers,
// acknowledgements), "processors:analyze" and "processors:retry" (queue a track's analyses and
// wake the scheduler; both reply null). They use the processor host once the engine runtime's
// boot has started it; before that "processors:settings" answers the installed processor packs
// and the built-in providers with no defaults and no acknowledgements, "processors:results" [],
// and the two that queue work refuse with kHostNotInitialized.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_plugins/paths.hpp"
#include "quarn_processors/host.hpp"

#include <expected>
#include <string_view>

namespace quarn_core::wiring::processors {

inline constexpr std::string_view kLogTarget = "quarn_core::wiring::processors";
inline constexpr std::string_view kHostNotInitialized = "processor host is not initialized";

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

// Registers nothing without the track library, whose slot carries the processor host. The first
// refusal of the registry ends it; the channels registered before stay.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::processors
