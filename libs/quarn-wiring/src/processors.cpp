#include "quarn_core/wiring/processors.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/tracing.hpp"
#include "quarn_core/wiring/boot_store.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_processors/builtin/client.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_storage/storage.hpp"

namespace quarn_core::wiring::processors {

namespace {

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
    Settings s{deps, quarn_storage::storage::Storage::from_env(deps.data_dir),
               deps.track_library->processors,
               std::make_shared<quarn_processors::builtin::client::CatalogueProviders>(
                   deps.core_host->executor(),
                   std::make_shared<quarn_processors::builtin::detect::WorkerDetector>())};
    return registry.register_handler("processors:settings", [s = std::move(s)](CallContext, Args) {
        return quarn_core::registry::ready(settings(s));
    });
}

} // namespace quarn_core::wiring::processors
