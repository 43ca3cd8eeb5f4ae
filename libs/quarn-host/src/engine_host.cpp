#include "quarn_core/host/engine_host.hpp"

#include "quarn_plugins/paths.hpp"

namespace quarn_core::host::engine_host {

namespace reg = quarn_engine::registry;

std::vector<reg::InstalledPluginRef> HostEngine::list_installed() const {
    std::vector<reg::InstalledPluginRef> out;
    for (auto& p : host_->installed()) {
        std::optional<std::string> active;
        if (p.active_version && !p.active_version->empty()) active = std::move(p.active_version);
        out.push_back(reg::InstalledPluginRef{std::move(p.id), std::move(active)});
    }
    return out;
}

std::optional<PluginManifest> HostEngine::read_installed_manifest(std::string_view id,
                                                                  std::string_view version) const {
    return host_->manifest(id, version);
}

std::expected<reg::SignedDescriptor, std::string>
HostEngine::read_signed_descriptor(std::string_view id, std::string_view version,
                                   const PluginManifest& manifest) const {
    auto store = host_->store();
    if (!store) return std::unexpected(std::move(store.error()));
    auto dir = store->paths().version_dir(id, version);
    if (!dir) return std::unexpected(dir.error().display());
    auto signed_descriptor = host_->descriptors()->read(id, version, manifest, *dir);
    if (!signed_descriptor) return std::unexpected(signed_descriptor.error().display());
    return reg::SignedDescriptor{(*signed_descriptor)->descriptor, (*signed_descriptor)->digest};
}

bool HostEngine::sidecar_running(std::string_view id) const {
    return host_->running(id);
}

std::optional<std::string> HostEngine::compute_notice(const PluginManifest& manifest) const {
    auto sidecar = sidecar_manifest(manifest);
    if (!sidecar || !sidecar->executable) return std::nullopt;
    const auto& fallback = host_->supervisor().config().gpu_fallback;
    if (!fallback) return std::nullopt;
    return fallback->compute_notice(*sidecar);
}

quarn_sdk::platform::HostPlatform HostEngine::host_platform() const {
    if (auto store = host_->store()) return store->host_platform();
    return quarn_sdk::platform::HostPlatform::current();
}

PluginManifest with_v2_idle_default(PluginManifest manifest) {
    if (manifest.executable && manifest.engine && manifest.engine->protocol_version == 2 &&
        !manifest.executable->idle_unload_minutes)
        manifest.executable->idle_unload_minutes = kDefaultIdleUnloadMinutes;
    return manifest;
}

} // namespace quarn_core::host::engine_host

namespace quarn_core::host::doctor {

using quarn_contract::engine_doctor::GpuOwnerKind;
using quarn_contract::generation_queue::QueueEntryStatus;
using quarn_sidecar::coordinator::owner::OwnerKind;

GpuOwnerView view(const quarn_sidecar::coordinator::owner::GpuOwner& owner) {
    switch (owner.kind) {
    case OwnerKind::Training:
        return GpuOwnerView{GpuOwnerKind::Training, std::nullopt};
    case OwnerKind::Processor:
        return GpuOwnerView{GpuOwnerKind::Processor, owner.id};
    case OwnerKind::Engine:
        return GpuOwnerView{GpuOwnerKind::Engine, owner.id};
    case OwnerKind::Derive:
        return GpuOwnerView{GpuOwnerKind::Derive, owner.id};
    case OwnerKind::LocalModel:
        return GpuOwnerView{GpuOwnerKind::Llm, owner.id};
    }
    return GpuOwnerView{GpuOwnerKind::Engine, owner.id};
}

EngineDoctor
build_doctor(const std::optional<quarn_sidecar::coordinator::owner::GpuLease>& lease,
             const std::optional<EngineDoctorEngine>& engine,
             const std::optional<quarn_contract::generation_queue::QueueDocument>& snapshot) {
    EngineDoctor d;
    if (lease) {
        d.gpu_owner = view(lease->owner);
        d.since = lease->owner_since;
    } else {
        const quarn_contract::generation_queue::QueueEntry* running = nullptr;
        if (snapshot)
            for (const auto& e : snapshot->entries)
                if (e.status == QueueEntryStatus::Running) {
                    running = &e;
                    break;
                }
        if (running) {
            std::optional<std::string> id;
            if (running->target)
                id = running->target->plugin_id;
            else if (engine)
                id = engine->id;
            if (id) {
                const bool derive = running->request.is_derive();
                d.gpu_owner =
                    GpuOwnerView{derive ? GpuOwnerKind::Derive : GpuOwnerKind::Engine, id};
                d.since = running->started_at ? *running->started_at : running->updated_at;
            }
        } else if (engine && engine->loaded) {
            d.gpu_owner = GpuOwnerView{GpuOwnerKind::Engine, engine->id};
        }
    }
    d.engine = engine;
    if (snapshot) {
        for (const auto& e : snapshot->entries) {
            if (e.status == QueueEntryStatus::Pending) ++d.queue.pending;
            if (e.status == QueueEntryStatus::Running) ++d.queue.running;
        }
        d.queue.paused = snapshot->paused;
    }
    return d;
}

std::optional<EngineDoctorEngine> engine_facts(const wiring::host::QueueHost& queue,
                                               const std::shared_ptr<CoreHost>& host) {
    auto active = queue.active_engine_id();
    if (!active) return std::nullopt;
    engine_host::HostEngine engines(host);
    std::optional<quarn_engine::registry::InstalledPluginRef> entry;
    for (auto& p : engines.list_installed())
        if (p.plugin_id == *active) {
            entry = std::move(p);
            break;
        }
    if (!entry) return std::nullopt;
    std::optional<PluginManifest> manifest;
    if (entry->active_version)
        manifest = engines.read_installed_manifest(*active, *entry->active_version);
    const auto health = host->supervisor().health_all();
    const auto it = health.find(*active);
    EngineDoctorEngine facts{*active, it != health.end() && it->second.running, std::nullopt};
    if (manifest) {
        auto applied = engine_host::with_v2_idle_default(std::move(*manifest));
        if (applied.executable) facts.idle_unload_minutes = applied.executable->idle_unload_minutes;
    }
    return facts;
}

std::optional<std::string> compute_device(const quarn_hardware::probe::HardwareReport* report) {
    if (report && report->gpus.empty()) return std::string("cpu");
    return std::nullopt;
}

boost::asio::awaitable<EngineDoctor> engine_doctor(std::shared_ptr<wiring::host::QueueHost> queue,
                                                   std::shared_ptr<CoreHost> host) {
    // A program without a generation queue has no arbiter, no active engine and no work: the
    // report says so instead of failing.
    if (!queue) co_return build_doctor(std::nullopt, std::nullopt, std::nullopt);
    std::optional<quarn_sidecar::coordinator::owner::GpuLease> lease;
    if (auto coordinator = queue->coordinator()) lease = coordinator->gpu_lease();
    std::optional<quarn_contract::generation_queue::QueueDocument> snapshot;
    if (auto ready = co_await queue->ready(); ready) snapshot = queue->snapshot();
    auto engine = engine_facts(*queue, host);
    auto d = build_doctor(lease, engine, snapshot);
    // Whether the slot's holder runs on a graphics device: the machine's report, probed once.
    const auto facts = host ? host->facts() : nullptr;
    if (facts) {
        auto probing = facts->host_facts();
        const auto report = co_await std::move(probing);
        d.compute_device = compute_device(report.get());
    }
    co_return d;
}

std::expected<void, quarn_core::registry::RegistryError>
register_engine_doctor(quarn_core::registry::Registry& registry,
                       std::shared_ptr<wiring::host::QueueHost> queue,
                       std::shared_ptr<CoreHost> host) {
    using quarn_core::registry::HandlerResult;
    quarn_core::registry::ChannelHandler handler =
        [queue, host](quarn_core::registry::CallContext,
                      quarn_core::registry::Args) -> boost::asio::awaitable<HandlerResult> {
        auto report = co_await engine_doctor(queue, host);
        co_return quarn_json::to_value(report);
    };
    return registry.register_handler(kDoctorChannel, std::move(handler));
}

} // namespace quarn_core::host::doctor
