#pragma once
// The plug-in store's way into the running system: engine and processor leases, accelerators, and
// starting, hot-swapping and stopping sidecars through the Core host.
#include "quarn_core/host/core_host.hpp"

#include "quarn_plugins/lifecycle.hpp"

#include <chrono>
#include <memory>

namespace quarn_core::host::lifecycle {

using quarn_plugins::lifecycle::HostResult;
using quarn_plugins::lifecycle::Lease;

inline constexpr std::string_view kProcessorsNotReady = "processor host is not initialized";
// How often, and for how long at most, a processor change waits for a stem job on the pack.
inline constexpr std::chrono::milliseconds kStemPoll{50};
inline constexpr std::chrono::milliseconds kStemWaitLimit{120000};

class HostLifecycle final : public quarn_plugins::lifecycle::LifecycleHost {
public:
    HostLifecycle(std::shared_ptr<CoreHost> host, std::shared_ptr<wiring::host::QueueHost> queue)
        : host_(std::move(host)), queue_(std::move(queue)) {}

    boost::asio::awaitable<HostResult<quarn_plugins::lifecycle::Catalog>> load_catalog() override;
    boost::asio::awaitable<HostResult<Lease>> acquire_engine_mutation() override;
    boost::asio::awaitable<HostResult<Lease>> acquire_processor_mutation(std::string id) override;
    boost::asio::awaitable<
        HostResult<std::optional<std::vector<quarn_plugins::lifecycle::AssetAccelerator>>>>
    install_accelerators() override;
    boost::asio::awaitable<HostResult<void>> sidecar_start(PluginManifest manifest) override;
    boost::asio::awaitable<HostResult<void>> sidecar_hot_swap(PluginManifest manifest) override;
    boost::asio::awaitable<HostResult<void>> sidecar_stop(std::string id) override;
    bool sidecar_running(std::string_view id) override;
    boost::asio::awaitable<std::optional<PluginManifest>>
    with_generation_adapter_root(PluginManifest manifest) override;
    bool forget_gpu_fallback(const PluginManifest& manifest) override;

private:
    std::shared_ptr<CoreHost> host_;
    std::shared_ptr<wiring::host::QueueHost> queue_;
};

} // namespace quarn_core::host::lifecycle
