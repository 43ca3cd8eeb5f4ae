#include "quarn_core/wiring/boot.hpp"

#include "quarn_core/call_time.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/boot_store.hpp"
#include "quarn_core/wiring/updater.hpp"

#include "quarn_jobs/catalog_list.hpp"
#include "quarn_jobs/setup_view.hpp"

#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_plugins/installed_skins.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/fetch/http.hpp"

namespace quarn_core::wiring::boot {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::ChannelHandler;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

// The one install queue as the shared queue handlers read it.
class Queue final : public quarn_core::call_time::InstallQueue {
public:
    explicit Queue(std::shared_ptr<deps::InstallQueue> queue) : queue_(std::move(queue)) {}
    Value snapshot() override { return quarn_json::to_value(queue_->snapshot()); }
    Value cancel_install(const std::string& pack_id) override {
        quarn_plugins::channels::ipc_cancel_install(*queue_, pack_id);
        return Value(nullptr);
    }

private:
    std::shared_ptr<deps::InstallQueue> queue_;
};

ChannelHandler storage_location(quarn_storage::storage::Storage storage) {
    return [storage](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto location = storage.storage_location();
        if (!location) co_return std::unexpected(HandlerError(location.error().display()));
        co_return quarn_json::to_value(*location);
    };
}

ChannelHandler skins_list(deps::SliceDeps deps, quarn_storage::storage::Storage storage) {
    return [deps, storage](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto store = plugin_store(deps, storage);
        if (!store) co_return std::unexpected(HandlerError(std::move(store.error())));
        co_return quarn_json::to_value(
            quarn_plugins::installed_skins::read_installed_skins(*store));
    };
}

ChannelHandler setup_view_channel(deps::SliceDeps deps, quarn_storage::storage::Storage storage) {
    return [deps, storage](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto viewing = quarn_jobs::boot::setup_view(deps.host_facts, deps.events, deps.data_dir,
                                                    plugin_store(deps, storage));
        auto view = co_await std::move(viewing);
        if (!view) co_return std::unexpected(HandlerError(std::move(view.error())));
        co_return std::move(*view);
    };
}

ChannelHandler plugins_list(deps::SliceDeps deps, quarn_storage::storage::Storage storage) {
    return [deps, storage](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto store = plugin_store(deps, storage);
        if (!store) co_return std::unexpected(HandlerError(std::move(store.error())));
        auto listed = store->list_installed();
        if (!listed) co_return std::unexpected(HandlerError(listed.error().display()));
        co_return quarn_json::to_value(*listed);
    };
}

} // namespace

std::string_view build_platform() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "unknown";
#endif
}

std::shared_ptr<quarn_core::call_time::InstallQueue>
install_queue_port(std::shared_ptr<deps::InstallQueue> queue) {
    return std::make_shared<Queue>(std::move(queue));
}

quarn_contract::contract::AppInfo app_info(const identity::ShellIdentity& identity) {
    const auto runtime = identity.runtime_now();
    quarn_contract::contract::AppInfo info;
    info.name = identity.name;
    info.version = identity.version;
    info.electron = runtime.shell.value_or("unknown");
    info.chrome = runtime.webview.value_or("unknown");
    info.node = runtime.node.value_or("unknown");
    info.platform = build_platform();
    info.arch = build_arch();
    info.packaged = identity.packaged;
    info.official_build = quarn_storage::endpoints::Endpoints::process_env().is_official_build();
    return info;
}

quarn_core::registry::ChannelHandler catalog_list(CatalogFetcher fetcher,
                                                  quarn_storage::storage::Storage storage,
                                                  std::optional<std::string> key) {
    return [fetcher = std::move(fetcher), storage = std::move(storage),
            key = std::move(key)](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        if (!fetcher)
            co_return std::unexpected(HandlerError("catalog fetch failed: " + fetcher.error()));
        auto heavy = storage.heavy_data_root();
        if (!heavy) co_return std::unexpected(HandlerError(heavy.error().display()));
        auto loading = quarn_jobs::boot::load_signed_catalog(*fetcher, *heavy, key);
        auto catalog = co_await std::move(loading);
        if (!catalog) co_return std::unexpected(HandlerError(std::move(catalog.error())));
        co_return quarn_sdk::catalog::catalog_to_value(*catalog);
    };
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, Services s) {
    const auto& deps = s.deps;
    if (auto r = registry.register_handler(
            "app:getInfo", quarn_core::call_time::app_get_info([identity = deps.identity] {
                return quarn_json::to_value(app_info(identity));
            }));
        !r)
        return r;
    if (auto r = updater::register_from(registry, deps.identity, deps.events); !r) return r;
    const std::pair<std::string_view, ChannelHandler> before_queue[] = {
        {"storage:location", storage_location(s.storage)},
        {"skins:list", skins_list(deps, s.storage)},
        {"setup:view", setup_view_channel(deps, s.storage)},
        {"catalog:list", catalog_list(s.catalog_fetcher, s.storage, s.catalog_key)},
        {"plugins:list", plugins_list(deps, s.storage)},
    };
    for (const auto& [name, handler] : before_queue)
        if (auto r = registry.register_handler(name, handler); !r) return r;
    deps.install_queue->subscribe(
        [events = deps.events](
            const quarn_contract::plugin_install_queue::PluginInstallQueueSnapshot& snapshot) {
            events.publish("plugins:install-queue", quarn_json::to_value(snapshot));
        });
    return registry.register_handler(
        "plugins:install-queue",
        quarn_core::call_time::plugins_install_queue(install_queue_port(deps.install_queue)));
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
    // The same catalog trust as the plug-in installs of the Core host, so that the listing and
    // the install agree on what verifies.
    quarn_trust::catalog::CatalogTrust trust;
    if (deps.core_host) trust = deps.core_host->catalog_trust();
    CatalogFetcher fetcher = std::unexpected(std::string());
    if (auto made = quarn_trust::fetch::http::HttpFetcher::create(std::move(trust.ca_pem)))
        fetcher = std::shared_ptr<quarn_trust::fetch::Fetcher>(std::move(*made));
    else
        fetcher = std::unexpected(made.error().display());
    return register_channels(
        registry, Services{deps, std::move(storage), std::move(fetcher), std::move(trust.key)});
}

} // namespace quarn_core::wiring::boot
