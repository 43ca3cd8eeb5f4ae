#pragma once
// The record the generation queue host is built from: the engine host, the driver factory and
// the engine sidecars, all over the one Core host.
#include "quarn_core/host/drivers.hpp"
#include "quarn_core/host/engine_host.hpp"
#include "quarn_core/host/sidecars.hpp"

#include "quarn_queue/types.hpp"

namespace quarn_core::wiring::host {

struct EngineSeams {
    std::shared_ptr<quarn_engine::registry::EngineHost> engine_host;
    std::shared_ptr<quarn_engine::registry::DriverFactory> drivers;
    std::shared_ptr<EngineSidecars> sidecars;
    // Subscribes to the plug-in store's change notices (installs, removals, rollbacks, swaps);
    // absent: nothing is told.
    std::function<void(std::function<void()>)> on_installed_change;
    // The library's take of an engine job, asked by the queue at start for the takes the last
    // run left running; absent: none is found.
    quarn_queue::types::FindTake find_take;
};

} // namespace quarn_core::wiring::host
