#include "quarn_core/host/lifecycle.hpp"

#include "quarn_core/host/queue_rules.hpp"

#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/recommend.hpp"

#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/catalog/client.hpp"

namespace quarn_core::host::lifecycle {

using quarn_json::Value;

boost::asio::awaitable<HostResult<quarn_plugins::lifecycle::Catalog>>
HostLifecycle::load_catalog() {
    auto heavy = host_->storage().heavy_data_root();
    if (!heavy) co_return std::unexpected(heavy.error().display());
    co_return co_await quarn_trust::catalog::client::load_core_catalog(
        *heavy, quarn_storage::endpoints::Endpoints::process_env(), host_->catalog_trust());
}

boost::asio::awaitable<HostResult<Lease>> HostLifecycle::acquire_engine_mutation() {
    if (!queue_) co_return std::unexpected(std::string("generation queue is not available"));
    auto ready = co_await queue_->ready();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    wiring::host::RefusalRule rule = &queue_rules::engine_change_refusal;
    co_return co_await queue_->admission_hold(std::move(rule));
}

namespace {

// Drops both marks when the plug-in store lets go of the lease.
class ProcessorLease final : public quarn_plugins::lifecycle::MutationLease {
public:
    ProcessorLease(std::string id, std::shared_ptr<seams::ProcessorHost> processors,
                   std::shared_ptr<seams::StemService> stems)
        : id_(std::move(id)), processors_(std::move(processors)), stems_(std::move(stems)) {}
    ~ProcessorLease() override {
        if (processors_) processors_->unmark(id_);
        if (stems_) stems_->unmark(id_);
    }

private:
    std::string id_;
    std::shared_ptr<seams::ProcessorHost> processors_;
    std::shared_ptr<seams::StemService> stems_;
};

struct StemMark {
    std::string id;
    std::shared_ptr<seams::StemService> stems;
    ~StemMark() {
        if (stems) stems->unmark(id);
    }
};

} // namespace

boost::asio::awaitable<HostResult<Lease>>
HostLifecycle::acquire_processor_mutation(std::string id) {
    StemMark stem{id, host_->stems->get()};
    if (stem.stems) {
        stem.stems->clear_providers();
        stem.stems->mark_changing(id);
        // A stem job of this pack runs to its end first; the wait is bounded so that a job that
        // never ends cannot hold the plug-in store forever.
        const auto deadline = host_->timing().now() + kStemWaitLimit;
        while (stem.stems->job_running_on(id)) {
            if (host_->timing().now() >= deadline)
                co_return std::unexpected("the stem job on " + id + " did not end in time");
            co_await host_->timing().sleep(kStemPoll);
        }
    }
    auto processors = host_->processors->get();
    if (!processors) co_return std::unexpected(std::string(kProcessorsNotReady));
    auto running = processors->mark_changing(id);
    if (running) co_await processors->cancel(id, *running);
    auto stems = std::move(stem.stems);
    co_return std::make_unique<ProcessorLease>(std::move(id), std::move(processors),
                                               std::move(stems));
}

namespace {

// The pack asset word for a compute interface of the hardware report.
quarn_plugins::lifecycle::AssetAccelerator
asset_accelerator(quarn_contract::recommend::Accelerator api) {
    using quarn_contract::recommend::Accelerator;
    using quarn_plugins::lifecycle::AssetAccelerator;
    switch (api) {
    case Accelerator::Cuda:
        return AssetAccelerator::Cuda;
    case Accelerator::Vulkan:
        return AssetAccelerator::Vulkan;
    case Accelerator::Metal:
        break;
    }
    return AssetAccelerator::Metal;
}

} // namespace

boost::asio::awaitable<
    HostResult<std::optional<std::vector<quarn_plugins::lifecycle::AssetAccelerator>>>>
HostLifecycle::install_accelerators() {
    auto probe = host_->facts()->host_facts();
    auto report = co_await std::move(probe);
    std::vector<quarn_plugins::lifecycle::AssetAccelerator> accelerators;
    for (auto api : quarn_hardware::recommend::host_accelerators(*report))
        accelerators.push_back(asset_accelerator(api));
    co_return std::optional(std::move(accelerators));
}

boost::asio::awaitable<HostResult<void>> HostLifecycle::sidecar_start(PluginManifest manifest) {
    auto sidecar = sidecar_manifest(manifest);
    if (!sidecar) co_return std::unexpected(std::move(sidecar.error()));
    auto started = co_await host_->supervisor().start(std::move(*sidecar));
    if (!started) co_return std::unexpected(started.error().display());
    host_->note_started(manifest.id);
    co_return HostResult<void>{};
}

boost::asio::awaitable<HostResult<void>> HostLifecycle::sidecar_hot_swap(PluginManifest manifest) {
    auto sidecar = sidecar_manifest(manifest);
    if (!sidecar) co_return std::unexpected(std::move(sidecar.error()));
    auto swapped = co_await host_->supervisor().hot_swap(std::move(*sidecar));
    if (!swapped) co_return std::unexpected(swapped.error().display());
    co_return HostResult<void>{};
}

boost::asio::awaitable<HostResult<void>> HostLifecycle::sidecar_stop(std::string id) {
    co_await host_->supervisor().stop(std::move(id));
    co_return HostResult<void>{};
}

bool HostLifecycle::sidecar_running(std::string_view id) {
    return host_->running(id);
}

boost::asio::awaitable<std::optional<PluginManifest>>
HostLifecycle::with_generation_adapter_root(PluginManifest manifest) {
    const std::string id = manifest.id;
    auto prepared = co_await host_->with_adapter_root(std::move(manifest));
    if (!prepared) {
        // The store's interface has no error path here; the failure is logged and the store
        // launches the manifest unchanged.
        host_->log().warn(kLogTarget, "engine adapter root could not be prepared",
                          {{"id", Value(id)}, {"error", Value(prepared.error())}});
        co_return std::nullopt;
    }
    co_return std::move(*prepared);
}

bool HostLifecycle::forget_gpu_fallback(const PluginManifest& manifest) {
    auto sidecar = sidecar_manifest(manifest);
    if (!sidecar) return false;
    const auto& fallback = host_->supervisor().config().gpu_fallback;
    return fallback && fallback->forget(*sidecar);
}

} // namespace quarn_core::host::lifecycle
