#include "quarn_core/host/ace.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/take_sink.hpp"

#include <boost/asio/co_spawn.hpp>

namespace quarn_core::host::ace {

using quarn_engine_ace::driver::AceCompatProvider;
using quarn_engine_ace::driver::AceEngineHealth;
using quarn_engine_ace::driver::ActiveEngine;

std::optional<ActiveEngine> HostAce::active_engine() const {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    for (const auto& m : host->active_manifests())
        if (m.manifest.kind == quarn_sdk::manifest::PluginKind::Engine && !m.manifest.engine)
            return ActiveEngine{m.id, m.version};
    return std::nullopt;
}

std::optional<AceEngineHealth> HostAce::health(std::string_view plugin_id) const {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    auto all = host->supervisor().health_all();
    auto it = all.find(std::string(plugin_id));
    if (it == all.end()) return std::nullopt;
    return AceEngineHealth{it->second.port, it->second.running};
}

std::shared_ptr<quarn_sidecar::transport::SidecarTransport> HostAce::sidecar_transport() const {
    auto host = host_.lock();
    return host ? host->sidecar_transport() : nullptr;
}

void AceProgress::install(quarn_sidecar::stderr_observer::StderrObserverSlot& slot) {
    std::weak_ptr<const AceProgress> weak = weak_from_this();
    slot.install(
        [weak](std::string_view id) -> std::optional<quarn_sidecar::stderr_observer::LineObserver> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->observer_for(id);
        });
}

void AceProgress::bind_provider(
    std::weak_ptr<const quarn_engine_api::provider::EngineProvider> provider) {
    auto strong = provider.lock();
    auto ace = std::dynamic_pointer_cast<const AceCompatProvider>(strong);
    std::lock_guard lock(mutex_);
    if (provider_) return;
    provider_ = std::weak_ptr<const AceCompatProvider>(ace);
}

boost::asio::awaitable<void>
AceProgress::bind_queue(std::shared_ptr<wiring::host::QueueHost> queue) {
    auto wait = queue->ready();
    auto ready = co_await std::move(wait);
    if (!ready) co_return;
    std::lock_guard lock(mutex_);
    if (!queue_) queue_ = std::weak_ptr<wiring::host::QueueHost>(queue);
}

std::optional<quarn_sidecar::stderr_observer::LineObserver>
AceProgress::observer_for(std::string_view plugin_id) const {
    std::shared_ptr<const AceCompatProvider> provider;
    {
        std::lock_guard lock(mutex_);
        if (!provider_) return std::nullopt;
        provider = provider_->lock();
    }
    if (!provider) return std::nullopt;
    auto active = provider->active_engine_id();
    if (!active || *active != plugin_id) return std::nullopt;
    std::weak_ptr<const AceProgress> self = weak_from_this();
    return [self](const std::string& text) {
        if (auto relay = self.lock()) relay->line(text);
    };
}

void AceProgress::line(const std::string& text) const {
    std::shared_ptr<const AceCompatProvider> provider;
    std::shared_ptr<wiring::host::QueueHost> queue;
    {
        std::lock_guard lock(mutex_);
        if (provider_) provider = provider_->lock();
        if (queue_) queue = queue_->lock();
    }
    if (!provider) return;
    const auto events = provider->ingest_stderr_line(text);
    if (events.empty() || !queue) return;
    // A phase item begins a new stage, so a change of stage is never held back.
    std::uint64_t stage = stage_.load();
    for (const auto& e : events)
        if (const auto* phase = std::get_if<quarn_engine_ace::progress::GenPhase>(&e.progress))
            stage = static_cast<std::uint64_t>(*phase) + 1;
    stage_.store(stage);
    if (!throttle_.admit(stage, false)) return;
    queue->progress_changed();
}

seams::AceCompatFactory ace_compat_factory(std::optional<std::uint64_t> poll_interval_ms) {
    return [poll_interval_ms](std::shared_ptr<CoreHost> host)
               -> std::shared_ptr<const quarn_engine_api::provider::EngineProvider> {
        auto executor = host->executor();
        return AceCompatProvider::make(std::make_shared<HostAce>(host),
                                       std::make_shared<HostTakeSink>(host), executor,
                                       poll_interval_ms);
    };
}

quarn_engine_ace::client::GenerationClientFactory
engine_client_factory(boost::asio::any_io_executor executor) {
    return quarn_engine_ace::client::engine_client_factory(std::move(executor));
}

} // namespace quarn_core::host::ace
