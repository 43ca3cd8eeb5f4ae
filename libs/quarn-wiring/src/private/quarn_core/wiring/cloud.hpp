#pragma once
// The assistance services of the Core, built once over one HTTP client and shared by every
// handler of the cloud-provider, local-model and text-assistance channels; the text-assistance
// channels themselves; and the GPU hold of local text assistance over the resource coordinator.
#include "quarn_core/wiring/deps.hpp"

#include "quarn_cloud/generate.hpp"
#include "quarn_cloud/host.hpp"
#include "quarn_cloud/http.hpp"
#include "quarn_cloud/local.hpp"
#include "quarn_cloud/local_gpu.hpp"
#include "quarn_cloud/store.hpp"

#include "quarn_core/registry.hpp"
#include "quarn_sidecar/coordinator.hpp"
#include "quarn_storage/secrets.hpp"
#include "quarn_storage/storage.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace quarn_core::wiring::cloud {

inline constexpr std::string_view kNoClient = "the HTTP client could not be initialised";
// Pushed while a text request runs and once when it ends; payload {"task", "provider",
// "state": "writing" | "done" | "cancelled" | "failed", "elapsedMs"}.
inline constexpr std::string_view kProgressTopic = "text-assist:progress";
// A running request reports this often: well under the ten events a second progress may use.
inline constexpr std::chrono::milliseconds kProgressEvery{500};

struct CloudHosts {
    std::shared_ptr<quarn_cloud::http::CloudHttpClient> http;
    std::shared_ptr<quarn_cloud::host::CloudProviderHost> cloud;
    std::shared_ptr<quarn_cloud::store::FileCloudStore> store;
    std::shared_ptr<quarn_cloud::local::LocalModelHost> local;
    std::shared_ptr<quarn_cloud::generate::TextAssist> text;
};

// The shared bundle, or the failure text in its place; decided once, when it is built.
struct Hosts : std::expected<std::shared_ptr<const CloudHosts>, std::string> {
    using std::expected<std::shared_ptr<const CloudHosts>, std::string>::expected;
};

// What the production bundle takes from outside; tests point it at loopback stubs.
struct Overrides {
    // None: the production client (`CloudHttpClient::create`).
    std::shared_ptr<quarn_cloud::http::CloudHttpClient> http;
    // None: the Core host's secret store (refusing everything without a Core host).
    std::shared_ptr<quarn_storage::secrets::SecretStore> secrets;
    // None: the installed-adapter probe over the plug-in store.
    quarn_cloud::host::AdapterProbe adapters;
    quarn_cloud::host::RegistryBases registries;
    std::string openrouter_chat = std::string(quarn_cloud::generate::kOpenRouterChat);
};

Hosts cloud_hosts(const deps::SliceDeps& deps);
Hosts cloud_hosts(const deps::SliceDeps& deps, Overrides overrides);

// The cloud providers whose adapter pack is installed with an active version; the empty set
// when the plug-in store cannot be opened or listed.
std::set<quarn_contract::cloud_providers::CloudProviderId>
installed_adapters(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage);

// Registers the thirteen cloud-provider and local-model channels, then "text-assist:options",
// "text-assist:generate" and "text-assist:cancel", over the bundle's services (built here when
// the bundle has none); stops at the first refusal.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

class CoordinatorGpu final : public quarn_cloud::local_gpu::LocalGpu {
public:
    explicit CoordinatorGpu(quarn_sidecar::coordinator::ResourceCoordinator coordinator)
        : coordinator_(std::move(coordinator)) {}

    // The coordinator's local-model hold, or its refusal sentence (a take or a split owns the
    // GPU, a training runs).
    std::expected<std::unique_ptr<quarn_cloud::local_gpu::GpuHold>, std::string>
    acquire(std::string label) override;

private:
    quarn_sidecar::coordinator::ResourceCoordinator coordinator_;
};

} // namespace quarn_core::wiring::cloud
