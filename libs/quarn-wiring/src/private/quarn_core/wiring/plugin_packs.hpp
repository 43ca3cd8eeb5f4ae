#pragma once
// The life cycle of installed plug-in packs on the channel registry: installs from the signed
// catalog through the install queue (with "plugins:install-progress" events), cancelling,
// rollback, removal, and the model licence terms to acknowledge before a download.
#include "quarn_core/progress.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_plugins/lifecycle.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quarn_core::wiring::plugin_packs {

// The plug-in lifecycle, made per call; fails only when the store or its HTTP client cannot be
// set up (the failure's text is the reply).
using LifecycleSource = std::function<std::expected<quarn_plugins::PluginLifecycle, std::string>()>;

struct Services {
    std::shared_ptr<deps::InstallQueue> install_queue;
    quarn_core::events::EventBus events;
    // None: only "plugins:cancel-install" is registered.
    LifecycleSource lifecycle;
    // Paces "plugins:install-progress" per install; tests move it by hand.
    quarn_core::progress::Throttle::Clock clock = &std::chrono::steady_clock::now;
};

// "plugins:cancel-install", then, with a lifecycle source, "plugins:install", "plugins:rollback",
// "plugins:remove", "plugins:model-licenses", "plugins:acknowledge-model-license" and
// "plugins:model-license-log".
std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, Services services);

// The services from the bundle: the lifecycle comes from the Core host's engine sidecars over
// the queue host, so without a queue host only the cancel channel exists.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::plugin_packs
