#pragma once
// The engine channels "engine:info" and "engine:list", and the engine handles that every engine
// channel holds: the queue host, the engine registry it routes takes to, the installed packs as
// that registry reads them, and the Core host's engine sidecars.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <memory>
#include <optional>

namespace quarn_engine::registry {
class EngineRegistry;
class EngineHost;
} // namespace quarn_engine::registry
namespace quarn_core::wiring::host {
class EngineSidecars;
}

namespace quarn_core::wiring::engine {

struct Engines {
    std::shared_ptr<host::QueueHost> queue;
    std::shared_ptr<quarn_engine::registry::EngineRegistry> registry;
    std::shared_ptr<const quarn_engine::registry::EngineHost> engine_host;
    std::shared_ptr<host::EngineSidecars> sidecars;

    // The queue host's engines; none without a queue host, or when it was built without engines.
    static std::optional<Engines> of(const deps::SliceDeps& deps);
};

// "engine:info" (the selected engine's information; the provider's message on failure), then
// "engine:list" (the installed engines for the picker).
std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const Engines& engines);

// Registers nothing without the queue host's engines.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

// The selected engine's information as the reply of a channel.
boost::asio::awaitable<quarn_core::registry::HandlerResult>
engine_info(std::shared_ptr<quarn_engine::registry::EngineRegistry> registry);

} // namespace quarn_core::wiring::engine
