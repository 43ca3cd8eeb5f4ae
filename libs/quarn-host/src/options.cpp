#include "quarn_core/host/options.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace quarn_core::host::options {

HostOptions HostOptions::with_vexlo(std::shared_ptr<vexlo::SiblingSetup> setup) && {
    vexlo = std::move(setup);
    return std::move(*this);
}

HostOptions
HostOptions::with_secrets(std::shared_ptr<quarn_storage::secrets::SecretStore> store) && {
    secrets = std::move(store);
    return std::move(*this);
}

HostOptions HostOptions::with_node_runtime(std::optional<fs::path> path) && {
    if (path) node_runtime = std::move(path);
    return std::move(*this);
}

std::uint32_t logical_thread_cap() {
    const auto n = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace quarn_core::host::options
