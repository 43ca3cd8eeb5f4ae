#include "quarn_core/wiring/processors.hpp"

#include "processor_calls.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/tracing.hpp"
#include "quarn_core/wiring/boot_store.hpp"
#include "quarn_core/wiring/processor_settings.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_processors/builtin/client.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_storage/storage.hpp"

namespace quarn_core::wiring::processors {

namespace {

namespace calls = processors::calls;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

struct Settings {
    deps::SliceDeps deps;
    quarn_storage::storage::Storage storage;
    quarn_core::host::slots::Slot<quarn_core::host::seams::ProcessorHost> processor_host;
    // The same built-in providers the processor host starts with; only their catalogue is read.
    std::shared_ptr<const quarn_processors::host::BuiltinProviders> builtins;
};

using quarn_json::Value;

HandlerResult settings(const Settings& s) {
    if (auto host = s.processor_host->get()) {
        auto current = host->settings();
        if (!current) return std::unexpected(HandlerError(std::move(current.error())));
        return quarn_json::to_value(*current);
    }
    auto store = boot::plugin_store(s.deps, s.storage);
    if (!store) return std::unexpected(HandlerError(std::move(store.error())));
    const Installed installed(std::move(*store));
    return quarn_json::to_value(
        quarn_processors::views::pre_init_settings(&installed, s.builtins.get()));
}

// A track id must be a text on these three: a track that is not there has no results, gets no job
// and answers success, so as "null" a call without one would too.
boost::asio::awaitable<HandlerResult> results(calls::Slot slot, Args args) {
    auto id = args.arg<std::string>(0, "trackId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const auto host = calls::host_of(slot);
    if (!host) co_return Value(quarn_json::Array{});
    auto found = host->results(std::move(*id));
    if (!found) co_return std::unexpected(HandlerError(found.error().display()));
    co_return quarn_json::to_value(*found);
}

// A track without analysable audio gets no job and still answers null.
boost::asio::awaitable<HandlerResult> analyze(calls::Slot slot, Args args) {
    auto id = args.arg<std::string>(0, "trackId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(HandlerError(std::string(kHostNotInitialized)));
    auto op = host->schedule_analysis(std::move(*id));
    auto queued = co_await std::move(op);
    if (!queued) co_return std::unexpected(HandlerError(queued.error().display()));
    co_return Value(nullptr);
}

// Only a capability is retried; any other second argument is "capability is invalid".
boost::asio::awaitable<HandlerResult> retry(calls::Slot slot, Args args) {
    auto id = args.arg<std::string>(0, "trackId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const auto capability = calls::capability(args.at(1));
    if (!capability) co_return std::unexpected(Args::invalid("capability"));
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(HandlerError(std::string(kHostNotInitialized)));
    auto op = host->retry_analysis(std::move(*id), *capability);
    auto queued = co_await std::move(op);
    if (!queued) co_return std::unexpected(HandlerError(queued.error().display()));
    co_return Value(nullptr);
}

} // namespace

std::vector<quarn_contract::contract::InstalledPlugin> Installed::list_installed() const {
    auto listed = store_.list_installed();
    if (!listed) {
        quarn_core::tracing::error(kLogTarget, "installed plugins could not be listed",
                                   {{"error", listed.error().display()}});
        return {};
    }
    return std::move(*listed);
}

std::optional<quarn_sdk::manifest::PluginManifest>
Installed::read_installed_manifest(std::string_view plugin_id, std::string_view version) const {
    return store_.read_installed_manifest(plugin_id, version);
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library || !deps.core_host) return {};
    if (auto first = processor_settings::register_from(registry, deps); !first) return first;
    const calls::Slot slot = deps.track_library->processors;
    if (auto r = registry.register_handler(
            "processors:results",
            [slot](CallContext, Args args) { return results(slot, std::move(args)); });
        !r)
        return r;
    Settings s{deps, quarn_storage::storage::Storage::from_env(deps.data_dir), slot,
               std::make_shared<quarn_processors::builtin::client::CatalogueProviders>(
                   deps.core_host->executor(),
                   std::make_shared<quarn_processors::builtin::detect::WorkerDetector>())};
    if (auto r = registry.register_handler("processors:settings",
                                           [s = std::move(s)](CallContext, Args) {
                                               return quarn_core::registry::ready(settings(s));
                                           });
        !r)
        return r;
    if (auto r = registry.register_handler(
            "processors:analyze",
            [slot](CallContext, Args args) { return analyze(slot, std::move(args)); });
        !r)
        return r;
    return registry.register_handler("processors:retry", [slot](CallContext, Args args) {
        return retry(slot, std::move(args));
    });
}

} // namespace quarn_core::wiring::processors
