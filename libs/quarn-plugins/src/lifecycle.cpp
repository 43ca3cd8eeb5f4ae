#include "quarn_plugins/lifecycle.hpp"

#include "quarn_plugins/host_compatibility.hpp"
#include "quarn_plugins/log.hpp"

namespace quarn_plugins::lifecycle {
namespace {

using quarn_sdk::manifest::PluginKind;

constexpr std::string_view kTarget = "quarn_plugins::lifecycle";

bool is_stopped_v2_engine(const PluginManifest& m, LifecycleHost& host) {
    return m.engine && m.engine->protocol_version == 2 && !host.sidecar_running(m.id);
}

bool names_accelerators(const PluginManifest& m) {
    for (const auto& a : m.assets) {
        if (a.accel) return true;
    }
    return false;
}

} // namespace

const quarn_sdk::catalog::CatalogEntry* find_entry(const Catalog& catalog, std::string_view id,
                                                   std::string_view version) {
    for (const auto& entry : catalog.plugins) {
        if (entry.manifest.id == id && entry.manifest.version == version) return &entry;
    }
    return nullptr;
}

std::string not_in_catalog_text(std::string_view id, std::string_view version) {
    return "plugin " + std::string(id) + "@" + std::string(version) +
           " is not in the signed catalog";
}

PluginLifecycle::PluginLifecycle(PluginStore store, std::shared_ptr<download::AssetFetcher> fetcher,
                                 std::shared_ptr<model_licenses::ModelLicenseStore> licenses,
                                 std::shared_ptr<LifecycleHost> host)
    : store_(std::move(store)), fetcher_(std::move(fetcher)), licenses_(std::move(licenses)),
      host_(std::move(host)) {}

boost::asio::awaitable<std::expected<InstalledPlugin, std::string>>
PluginLifecycle::install_from_catalog(std::string id, std::string version,
                                      install::InstallOptions options) {
    auto loading = host_->load_catalog();
    auto catalog = co_await std::move(loading);
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    const auto* entry = find_entry(*catalog, id, version);
    if (entry == nullptr) co_return std::unexpected(not_in_catalog_text(id, version));
    if (auto refusal = model_licenses::model_license_refusal(entry->manifest, *licenses_))
        co_return std::unexpected(std::move(*refusal));

    install::InstallOptions working = options;
    working.catalog_manifest = entry->manifest_object.empty()
                                   ? std::nullopt
                                   : std::optional<quarn_json::Object>(entry->manifest_object);
    // Held until this function returns, in every outcome.
    std::optional<Lease> lease;
    auto installing = install_and_launch(entry->manifest, std::move(working), lease);
    auto installed = co_await std::move(installing);
    if (installed) co_return std::move(*installed);
    if (cancel::is_cancelled(options.cancel))
        co_return std::unexpected(std::string("install cancelled"));
    co_return std::unexpected("install failed: " + installed.error().display());
}

boost::asio::awaitable<Result<InstalledPlugin>>
PluginLifecycle::install_and_launch(const PluginManifest& manifest, install::InstallOptions options,
                                    std::optional<Lease>& lease) {
    if (manifest.kind == PluginKind::Engine) {
        auto held = co_await host_->acquire_engine_mutation();
        if (!held) co_return std::unexpected(PluginError::host(std::move(held.error())));
        lease = std::move(*held);
    } else if (manifest.kind == PluginKind::Processor) {
        auto held = co_await host_->acquire_processor_mutation(manifest.id);
        if (!held) co_return std::unexpected(PluginError::host(std::move(held.error())));
        lease = std::move(*held);
    }
    if (names_accelerators(manifest)) {
        auto accelerators = co_await host_->install_accelerators();
        if (!accelerators)
            co_return std::unexpected(PluginError::host(std::move(accelerators.error())));
        options.accelerators = std::move(*accelerators);
    }
    install::InstallEnv env{store_, *fetcher_, retry_sleep_};
    auto installing = install::install_manifest(env, manifest, options);
    if (auto r = co_await std::move(installing); !r) co_return std::unexpected(r.error());
    if (auto pruned = store_.paths().prune_versions(manifest.id, 2); !pruned)
        co_return std::unexpected(pruned.error());
    auto status = store_.status(manifest.id);
    if (!status) co_return status;
    if (!manifest.executable || is_stopped_v2_engine(manifest, *host_)) co_return status;
    auto swapping = hot_swap(manifest);
    if (auto r = co_await std::move(swapping); !r) co_return std::unexpected(r.error());
    co_return status;
}

Result<std::optional<PluginManifest>> PluginLifecycle::active_manifest(std::string_view id) const {
    auto status = store_.status(id);
    if (!status) return std::unexpected(status.error());
    if (!status->active_version) return std::optional<PluginManifest>{};
    auto m = store_.read_installed_manifest_unchecked(id, *status->active_version);
    if (!m || !host_compatibility::is_host_compatible(*m, store_.host()))
        return std::optional<PluginManifest>{};
    return m;
}

boost::asio::awaitable<Result<std::optional<Lease>>>
PluginLifecycle::acquire_for_installed(std::string id) {
    auto m = active_manifest(id);
    if (!m) co_return std::unexpected(m.error());
    if (!*m) co_return std::optional<Lease>{};
    HostResult<Lease> held;
    if ((*m)->kind == PluginKind::Engine) {
        held = co_await host_->acquire_engine_mutation();
    } else if ((*m)->kind == PluginKind::Processor) {
        held = co_await host_->acquire_processor_mutation(id);
    } else {
        co_return std::optional<Lease>{};
    }
    if (!held) co_return std::unexpected(PluginError::host(std::move(held.error())));
    co_return std::optional<Lease>(std::move(*held));
}

boost::asio::awaitable<std::expected<void, std::string>>
PluginLifecycle::remove_plugin(std::string id) {
    auto fail = [](const PluginError& e) {
        return std::unexpected("remove failed: " + e.display());
    };
    auto acquiring = acquire_for_installed(id);
    auto lease = co_await std::move(acquiring);
    if (!lease) co_return fail(lease.error());
    auto stopping = host_->sidecar_stop(id);
    if (auto stopped = co_await std::move(stopping); !stopped)
        co_return fail(PluginError::host(std::move(stopped.error())));
    if (auto removed = store_.remove(id); !removed) co_return fail(removed.error());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<Result<void>> PluginLifecycle::hot_swap(PluginManifest manifest) {
    if (auto ok = host_compatibility::assert_host_compatible(manifest, store_.host()); !ok)
        co_return ok;
    if (manifest.kind == PluginKind::Engine && !manifest.engine) {
        auto preparing = host_->with_generation_adapter_root(manifest);
        if (auto prepared = co_await std::move(preparing); prepared)
            manifest = std::move(*prepared);
    }
    auto swapping = host_->sidecar_hot_swap(std::move(manifest));
    if (auto r = co_await std::move(swapping); !r)
        co_return std::unexpected(PluginError::host(std::move(r.error())));
    store_.paths().changed();
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> PluginLifecycle::retry_engines_on_gpu() {
    auto held = co_await host_->acquire_engine_mutation();
    if (!held) co_return std::unexpected(PluginError::host(std::move(held.error())));
    auto packs = store_.list_installed();
    if (!packs) co_return std::unexpected(packs.error());
    for (const auto& pack : *packs) {
        if (!pack.active_version) continue;
        auto m = store_.read_installed_manifest(pack.id, *pack.active_version);
        if (!m || !host_->forget_gpu_fallback(*m)) continue;
        log::emit(log::LogLevel::Info, kTarget, "engine GPU fallback cleared by the user",
                  {{"id", quarn_json::Value(quarn_json::String(pack.id))}});
        if (host_->sidecar_running(pack.id)) {
            auto swapping = hot_swap(std::move(*m));
            if (auto r = co_await std::move(swapping); !r) co_return r;
        }
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> PluginLifecycle::restart_active_sidecars() {
    auto held = co_await host_->acquire_engine_mutation();
    if (!held) co_return std::unexpected(PluginError::host(std::move(held.error())));
    auto packs = store_.list_installed();
    if (!packs) co_return std::unexpected(packs.error());
    for (const auto& pack : *packs) {
        if (!pack.active_version) continue;
        auto m = store_.read_installed_manifest(pack.id, *pack.active_version);
        if (!m || m->kind == PluginKind::Training || is_stopped_v2_engine(*m, *host_) ||
            !m->executable)
            continue;
        auto swapping = hot_swap(std::move(*m));
        if (auto r = co_await std::move(swapping); !r) co_return r;
    }
    co_return Result<void>{};
}

boost::asio::awaitable<std::expected<InstalledPlugin, std::string>>
PluginLifecycle::rollback_plugin(std::string id) {
    auto fail = [](const PluginError& e) {
        return std::unexpected("rollback failed: " + e.display());
    };
    auto acquiring = acquire_for_installed(id);
    auto lease = co_await std::move(acquiring);
    if (!lease) co_return fail(lease.error());
    auto record = store_.rollback(id);
    if (!record) co_return fail(record.error());
    auto relaunching = relaunch_active(id);
    if (auto r = co_await std::move(relaunching); !r) co_return fail(r.error());
    co_return std::move(*record);
}

boost::asio::awaitable<Result<void>> PluginLifecycle::relaunch_active(std::string id) {
    auto status = store_.status(id);
    if (!status) co_return std::unexpected(status.error());
    std::optional<PluginManifest> m;
    if (status->active_version) m = store_.read_installed_manifest(id, *status->active_version);
    if (!m || !m->executable) {
        auto stopping = host_->sidecar_stop(id);
        if (auto r = co_await std::move(stopping); !r)
            co_return std::unexpected(PluginError::host(std::move(r.error())));
        co_return Result<void>{};
    }
    if (is_stopped_v2_engine(*m, *host_)) co_return Result<void>{};
    auto swapping = hot_swap(std::move(*m));
    co_return co_await std::move(swapping);
}

} // namespace quarn_plugins::lifecycle
