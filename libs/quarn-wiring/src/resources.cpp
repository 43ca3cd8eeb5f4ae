#include "quarn_core/wiring/resources.hpp"

#include "quarn_core/call_time.hpp"
#include "quarn_core/host/engine_host.hpp"

namespace quarn_core::wiring::resources {

namespace {

// The coordinator's state as the channel answers it; read when the call arrives.
class CoordinatorState final : public quarn_core::call_time::Resources {
public:
    explicit CoordinatorState(quarn_sidecar::coordinator::ResourceCoordinator coordinator)
        : coordinator_(std::move(coordinator)) {}
    quarn_json::Value snapshot() override { return coordinator_.snapshot().to_json(); }

private:
    quarn_sidecar::coordinator::ResourceCoordinator coordinator_;
};

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (deps.queue_host) {
        if (auto coordinator = deps.queue_host->coordinator()) {
            auto state = std::make_shared<CoordinatorState>(std::move(*coordinator));
            if (auto ok = registry.register_handler(kResourceStateChannel,
                                                    quarn_core::call_time::resource_state(state));
                !ok)
                return ok;
        }
    }
    if (!deps.core_host) return {};
    return quarn_core::host::doctor::register_engine_doctor(registry, deps.queue_host,
                                                            deps.core_host);
}

} // namespace quarn_core::wiring::resources
