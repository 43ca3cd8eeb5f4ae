#pragma once
// "perf:info" and "perf:set": how many processor threads the engine sidecars may use. Both go
// through the one performance settings store over "perf-settings.json", the same file the Core
// host reads its thread cap from when it starts a sidecar.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_hardware/perf.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quarn_core::wiring::engine {

// The settings store, made at the first call of either channel: the machine's processor count is
// read then and fixed for the store's life.
class LazyPerf {
public:
    using CoreCount = std::function<std::size_t()>;

    // `cores` gives the logical processor count (0 is taken as 1).
    LazyPerf(std::filesystem::path data_dir, CoreCount cores);

    const quarn_hardware::perf::PerfStore& store();

private:
    std::filesystem::path data_dir_;
    CoreCount cores_;
    std::once_flag made_;
    std::optional<quarn_hardware::perf::PerfStore> store_;
};

// The count of the bundle's machine facts (the real machine in the desktop program).
LazyPerf::CoreCount logical_cores(const deps::SliceDeps& deps);

// "perf:info", then "perf:set", sharing one lazy store over the bundle's data folder.
std::expected<void, quarn_core::registry::RegistryError>
register_perf(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::engine
