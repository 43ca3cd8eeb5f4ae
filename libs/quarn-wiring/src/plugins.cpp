#include "quarn_core/wiring/plugins.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/sidecars.hpp"
#include "quarn_core/progress.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include "quarn_adapters/download.hpp"
#include "quarn_adapters/http.hpp"
#include "quarn_adapters/offers.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/http/client.hpp"

#include <chrono>
#include <map>
#include <string>
#include <variant>

namespace quarn_core::wiring::plugins {

namespace {

// A pack that never started: the health members of a stopped sidecar of its version, then why.
quarn_json::Value skipped_record(const quarn_core::host::BootSkip& skip) {
    quarn_sidecar::supervisor::SidecarHealth stopped;
    stopped.version = skip.version;
    auto record = stopped.to_json();
    record.as_object()["kind"] = quarn_json::String(skip.kind);
    record.as_object()["skipped"] = quarn_json::String(skip.reason);
    return record;
}

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_storage::storage::Storage;

boost::asio::awaitable<HandlerResult> list_adapters(Storage storage) {
    auto opening = library(std::move(storage));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto listing = opened->library.list();
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(HandlerError(listed.error().display()));
    co_return quarn_json::to_value(*listed);
}

HandlerResult adapter_offers() {
    auto catalog = quarn_adapters::offers::OfferCatalog::builtin();
    if (!catalog) return std::unexpected(HandlerError(catalog.error().display()));
    return quarn_json::to_value((*catalog)->adapter_offers());
}

// What "adapters:install-offer" was given at registration: the download transport, or why the
// HTTP client could not be built.
struct Install {
    Storage storage;
    std::variant<std::shared_ptr<quarn_adapters::http::HttpDownloadTransport>, std::string>
        transport;
    quarn_core::events::EventBus events;
};

boost::asio::awaitable<HandlerResult> install_offer(Install s, Args args) {
    if (const auto* failed = std::get_if<std::string>(&s.transport))
        co_return std::unexpected(HandlerError(*failed));
    auto opening = library(s.storage);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto transport = std::get<0>(s.transport);
    const auto events = s.events;
    // The offer id as the renderer's String(): one that names no offer, a missing one ("null")
    // included, is refused as any unknown offer is.
    // About ten events a second; the last count of the install always goes out.
    auto throttle = std::make_shared<quarn_core::progress::Throttle>();
    auto installing = quarn_adapters::download::install_adapter_offer(
        opened->library, *transport, track_library::renderer_text(args.at(0)),
        track_library::truthy(args.at(1)), opened->heavy_root,
        [events, throttle](const quarn_contract::adapters::AdapterInstallProgress& progress) {
            if (throttle->admit(0, progress.received >= progress.total))
                events.publish("adapters:install-progress", quarn_json::to_value(progress));
        });
    auto record = co_await std::move(installing);
    if (!record) co_return std::unexpected(HandlerError(record.error().display()));
    co_return quarn_json::to_value(*record);
}

} // namespace

boost::asio::awaitable<std::expected<OpenLibrary, HandlerError>> library(Storage storage) {
    auto resolving = quarn_async::run_blocking([storage] { return storage.heavy_data_root(); });
    auto heavy = co_await std::move(resolving);
    if (!heavy) co_return std::unexpected(HandlerError(heavy.error().display()));
    co_return OpenLibrary{quarn_adapters::library::AdapterLibrary::with_system_clock(
                              quarn_adapters::library::adapters_root(*heavy)),
                          *heavy};
}

std::expected<std::shared_ptr<quarn_storage::http::HttpTransport>, std::string>
http_client(const deps::SliceDeps& deps) {
    std::string ca_pem;
    if (deps.core_host) ca_pem = deps.core_host->catalog_trust().ca_pem;
    auto client = quarn_storage::http::client::HttpClient::with_builder([&] {
        quarn_storage::http::client::ClientConfig config;
        config.ca_pem = ca_pem;
        return config;
    });
    if (!client) return std::unexpected(client.error().display());
    return std::shared_ptr<quarn_storage::http::HttpTransport>(std::move(*client));
}

std::uint64_t now_ms() {
    return quarn_adapters::library::AdapterLibrary::system_clock();
}

boost::asio::awaitable<HandlerResult> remove_adapter(Storage storage, quarn_json::Value id) {
    auto opening = library(std::move(storage));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto removing = opened->library.remove(track_library::renderer_text(id));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(HandlerError(removed.error().display()));
    co_return quarn_json::Value(nullptr);
}

std::expected<void, quarn_core::registry::RegistryError>
register_health(quarn_core::registry::Registry& registry,
                std::shared_ptr<host::EngineSidecars> sidecars) {
    return registry.register_handler(
        "plugins:health", [sidecars = std::move(sidecars)](quarn_core::registry::CallContext,
                                                           quarn_core::registry::Args) {
            // Both maps are sorted by id; merged in one, the keys come in ascending byte order.
            std::map<std::string, quarn_json::Value> merged;
            for (const auto& [id, record] : sidecars->health_all())
                merged.emplace(id, record.to_json());
            for (const auto& [id, skip] : sidecars->skipped_at_boot())
                merged.emplace(id, skipped_record(skip));
            quarn_json::Object health;
            for (auto& [id, record] : merged)
                health.emplace(id, std::move(record));
            return quarn_core::registry::ready(quarn_json::Value(std::move(health)));
        });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (deps.queue_host) {
        if (auto sidecars = deps.queue_host->engine_sidecars()) {
            if (auto r = register_health(registry, std::move(sidecars)); !r) return r;
        }
    }
    const auto storage = Storage::from_env(deps.data_dir);
    if (auto r = registry.register_handler(
            "adapters:list", [storage](CallContext, Args) { return list_adapters(storage); });
        !r)
        return r;
    if (auto r = registry.register_handler(
            "adapters:offers",
            [](CallContext, Args) { return quarn_core::registry::ready(adapter_offers()); });
        !r)
        return r;
    if (auto r = registry.register_handler(
            "adapters:remove",
            [storage](CallContext, Args args) { return remove_adapter(storage, args.at(0)); });
        !r)
        return r;
    Install install{storage, std::string(), deps.events};
    if (auto client = http_client(deps))
        install.transport =
            std::make_shared<quarn_adapters::http::HttpDownloadTransport>(std::move(*client));
    else
        install.transport = std::move(client.error());
    return registry.register_handler("adapters:install-offer", [install](CallContext, Args args) {
        return install_offer(install, std::move(args));
    });
}

} // namespace quarn_core::wiring::plugins
