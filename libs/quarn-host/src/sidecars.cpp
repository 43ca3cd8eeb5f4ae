#include "quarn_core/host/sidecars.hpp"

#include "quarn_storage/read_file.hpp"

#include "quarn_core/host/derive.hpp"

#include "quarn_json/reader.hpp"

namespace quarn_core::host::sidecars {

using quarn_sdk::manifest::PluginKind;

std::optional<ActiveManifest> HostSidecars::engine_pack() const {
    for (auto& m : host_->active_manifests())
        if (m.manifest.kind == PluginKind::Engine) return std::move(m);
    return std::nullopt;
}

boost::asio::awaitable<bool> HostSidecars::stop_engine() {
    auto engine = engine_pack();
    if (!engine || !host_->running(engine->id)) co_return false;
    co_await host_->supervisor().stop(engine->id);
    co_return true;
}

boost::asio::awaitable<std::expected<void, std::string>> HostSidecars::start_engine() {
    auto engine = engine_pack();
    if (!engine) co_return std::expected<void, std::string>{};
    co_return co_await host_->start(std::move(engine->manifest));
}

void HostSidecars::note_take_done(std::string_view id) const {
    host_->supervisor().note_take_done(id);
}

void HostSidecars::on_lifecycle(quarn_sidecar::supervisor::Listener listener) const {
    (void)host_->supervisor().on_lifecycle(std::move(listener));
}

std::map<std::string, quarn_sidecar::supervisor::SidecarHealth> HostSidecars::health_all() const {
    return host_->supervisor().health_all();
}

std::map<std::string, BootSkip> HostSidecars::skipped_at_boot() const {
    // A skip goes stale once the pack is removed, another version is made active or a sidecar
    // for it runs after all (an install or hot swap started it).
    auto skipped = host_->boot_skips();
    const auto health = host_->supervisor().health_all();
    std::erase_if(skipped, [&](const auto& entry) {
        return health.contains(entry.first) ||
               host_->active_version(entry.first) != entry.second.version;
    });
    return skipped;
}

std::optional<std::string> HostSidecars::active_version(std::string_view id) const {
    return host_->active_version(id);
}

std::expected<quarn_plugins::PluginLifecycle, std::string>
HostSidecars::plugin_lifecycle(std::shared_ptr<wiring::host::QueueHost> queue) const {
    return host_->lifecycle(std::move(queue));
}

boost::asio::awaitable<std::expected<void, std::string>>
HostSidecars::restart_active_sidecars(std::shared_ptr<wiring::host::QueueHost> queue) {
    auto lc = host_->lifecycle(std::move(queue));
    if (!lc) co_return std::unexpected(std::move(lc.error()));
    // The lifecycle holds the engine lease for the whole loop and stops at the first failure.
    auto done = co_await lc->restart_active_sidecars();
    if (!done) co_return std::unexpected(done.error().display());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>>
HostSidecars::retry_engines_on_gpu(std::shared_ptr<wiring::host::QueueHost> queue) {
    auto lc = host_->lifecycle(std::move(queue));
    if (!lc) co_return std::unexpected(std::move(lc.error()));
    auto done = co_await lc->retry_engines_on_gpu();
    if (!done) co_return std::unexpected(done.error().display());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<quarn_contract::engine_actions::EngineActionsProbeEvidence,
                                     actions_probe::EngineError>>
HostSidecars::run_actions_probe(std::string id, std::optional<std::string> version) {
    // The host stays alive while the test runs: the transport shares it.
    auto host = host_;
    actions_probe::ActionsProbeDeps deps{
        id,
        std::move(version),
        quarn_engine_ace::transport::EngineSidecar::bound(host->sidecar_transport(), id),
        clock_,
        std::make_shared<actions_probe::FsProbeStore>(host->heavy_root()),
    };
    co_return co_await actions_probe::run_actions_probe(std::move(deps));
}

std::optional<quarn_contract::engine_actions::EngineActionsProbeEvidence>
HostSidecars::actions_evidence() const {
    return actions_probe::FsProbeStore(host_->heavy_root()).read_evidence_blocking();
}

std::shared_ptr<derive_dispatch::DeriveEngine> HostSidecars::derive_engine() const {
    return std::make_shared<v2::derive::CoreDerive>(host_);
}

} // namespace quarn_core::host::sidecars
