#pragma once
// Changing installed packs while the Core runs, with their sidecars kept in step: install from
// the signed catalog, remove, roll back, hot-swap, restart the active sidecars and retry engines
// on the graphics processor. The lifecycle owns no process and no lock: it reaches the sidecar
// supervisor, the generation queue and the processors only through LifecycleHost (implemented
// by the Core host) and changes files only through the store.
#include "quarn_contract/contract.hpp"
#include "quarn_plugins/download.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_plugins/install.hpp"
#include "quarn_plugins/model_licenses.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::lifecycle {

using quarn_contract::contract::InstalledPlugin;
using quarn_sdk::catalog::Catalog;
using quarn_sdk::manifest::AssetAccelerator;
using quarn_sdk::manifest::PluginManifest;

// An opaque hold handed out by the host; dropping it releases the hold.
class MutationLease {
public:
    virtual ~MutationLease() = default;
};
using Lease = std::unique_ptr<MutationLease>;

template <class T> using HostResult = std::expected<T, std::string>;

class LifecycleHost {
public:
    virtual ~LifecycleHost() = default;
    // The signed catalog, or a text beginning "catalog fetch failed: ".
    virtual boost::asio::awaitable<HostResult<Catalog>> load_catalog() = 0;
    // The generation queue's hold: while it lives no take runs. Refused with a text for the user
    // while a generation or a blind comparison is under way.
    virtual boost::asio::awaitable<HostResult<Lease>> acquire_engine_mutation() = 0;
    // The processor scheduler's (and stem host's) hold on one pack.
    virtual boost::asio::awaitable<HostResult<Lease>>
    acquire_processor_mutation(std::string id) = 0;
    // The accelerators this machine can use, or none when the probe recommends nothing.
    virtual boost::asio::awaitable<HostResult<std::optional<std::vector<AssetAccelerator>>>>
    install_accelerators() = 0;
    virtual boost::asio::awaitable<HostResult<void>> sidecar_start(PluginManifest manifest) = 0;
    // Afterwards the pack's sidecar runs from `manifest` (started when none ran).
    virtual boost::asio::awaitable<HostResult<void>> sidecar_hot_swap(PluginManifest manifest) = 0;
    // Afterwards no sidecar of the pack runs; success when none did.
    virtual boost::asio::awaitable<HostResult<void>> sidecar_stop(std::string id) = 0;
    virtual bool sidecar_running(std::string_view id) = 0;
    // A first-generation engine manifest prepared for the style adapter folder, or none (then
    // the manifest is used unchanged).
    virtual boost::asio::awaitable<std::optional<PluginManifest>>
    with_generation_adapter_root(PluginManifest manifest) = 0;
    // Removes the pack's GPU-to-CPU fallback record; true when there was one.
    virtual bool forget_gpu_fallback(const PluginManifest& manifest) = 0;
};

class PluginLifecycle {
public:
    PluginLifecycle(PluginStore store, std::shared_ptr<download::AssetFetcher> fetcher,
                    std::shared_ptr<model_licenses::ModelLicenseStore> licenses,
                    std::shared_ptr<LifecycleHost> host);

    const PluginStore& store() const noexcept { return store_; }
    LifecycleHost& host() const noexcept { return *host_; }
    model_licenses::ModelLicenseStore& licenses() const noexcept { return *licenses_; }
    // How downloads pause between tries (tests); empty: real pauses.
    void set_retry_sleep(download::Sleeper sleep) { retry_sleep_ = std::move(sleep); }

    // Installs the version the signed catalog lists: catalog look-up ("plugin <id>@<version> is
    // not in the signed catalog"), licence gate, then install_and_launch. Failures inside it
    // reply "install failed: <error>", or "install cancelled" once the signal has fired.
    boost::asio::awaitable<std::expected<InstalledPlugin, std::string>>
    install_from_catalog(std::string id, std::string version, install::InstallOptions options);

    // Lease by kind (held in `lease` until the caller drops it), accelerators, install, prune to
    // two versions, status, and the hot swap unless the pack has no executable or is a stopped
    // second-generation engine.
    boost::asio::awaitable<Result<InstalledPlugin>>
    install_and_launch(const PluginManifest& manifest, install::InstallOptions options,
                       std::optional<Lease>& lease);

    // The active version's manifest when it reads and passes the host check.
    Result<std::optional<PluginManifest>> active_manifest(std::string_view id) const;
    // The lease the active manifest's kind needs (engine or processor), or none.
    boost::asio::awaitable<Result<std::optional<Lease>>> acquire_for_installed(std::string id);

    // Failures come back as "remove failed: <error>".
    boost::asio::awaitable<std::expected<void, std::string>> remove_plugin(std::string id);
    boost::asio::awaitable<Result<void>> hot_swap(PluginManifest manifest);
    boost::asio::awaitable<Result<void>> retry_engines_on_gpu();
    boost::asio::awaitable<Result<void>> restart_active_sidecars();
    // Failures come back as "rollback failed: <error>".
    boost::asio::awaitable<std::expected<InstalledPlugin, std::string>>
    rollback_plugin(std::string id);
    // Brings the pack's sidecar in line with its pointer.
    boost::asio::awaitable<Result<void>> relaunch_active(std::string id);

private:
    PluginStore store_;
    std::shared_ptr<download::AssetFetcher> fetcher_;
    std::shared_ptr<model_licenses::ModelLicenseStore> licenses_;
    std::shared_ptr<LifecycleHost> host_;
    download::Sleeper retry_sleep_;
};

// The catalog entry whose manifest has exactly this id and version.
const quarn_sdk::catalog::CatalogEntry* find_entry(const Catalog& catalog, std::string_view id,
                                                   std::string_view version);
// "plugin <id>@<version> is not in the signed catalog".
std::string not_in_catalog_text(std::string_view id, std::string_view version);

} // namespace quarn_plugins::lifecycle

namespace quarn_plugins {
using lifecycle::LifecycleHost;
using lifecycle::PluginLifecycle;
} // namespace quarn_plugins
