#include "quarn_core/host/queue_host.hpp"

#include "quarn_core/tracing.hpp"

#include "quarn_engine/defaults.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_queue/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quarn_core::host::queue_host {

using quarn_queue::scheduler::GenerationQueueScheduler;
using quarn_queue::scheduler::QueueLease;
using quarn_sidecar::coordinator::DepError;

namespace {

// The plug-in store keeps the hold as long as the engine change lasts.
class BoxedLease final : public quarn_plugins::lifecycle::MutationLease {
public:
    explicit BoxedLease(QueueLease lease) : lease_(std::move(lease)) {}

private:
    QueueLease lease_;
};

// What the resource coordinator needs of the queue and the engine: the exclusive hold for GPU
// work such as a compatibility proof, and stopping and starting the engine sidecar. It holds the
// queue host weakly so that the coordinator never keeps the queue alive.
class QueueResources final : public quarn_sidecar::coordinator::ResourceCoordinatorDeps {
public:
    QueueResources(std::weak_ptr<CoreQueueHost> host,
                   std::shared_ptr<wiring::host::EngineSidecars> sidecars)
        : host_(std::move(host)), sidecars_(std::move(sidecars)) {}

    boost::asio::awaitable<std::expected<quarn_sidecar::coordinator::ExclusiveHold, DepError>>
    acquire_exclusive() override {
        auto host = host_.lock();
        if (!host) co_return std::unexpected(DepError{std::string(kQueueGone)});
        // A hold taken before the stored document was recovered would judge an empty queue.
        auto ready = co_await host->ready();
        if (!ready) co_return std::unexpected(DepError{ready.error()});
        auto scheduler = host->shared_scheduler();
        host.reset();
        auto held = co_await scheduler->inhibit_when_queue_empty();
        if (!held) co_return std::unexpected(DepError{held.error().display()});
        auto lease = std::make_shared<QueueLease>(std::move(*held));
        quarn_sidecar::coordinator::ExclusiveHold hold =
            [lease]() -> boost::asio::awaitable<std::optional<DepError>> {
            lease->release();
            co_return std::nullopt;
        };
        co_return hold;
    }
    boost::asio::awaitable<std::expected<bool, DepError>> stop_engine() override {
        if (!sidecars_) co_return false;
        co_return co_await sidecars_->stop_engine();
    }
    boost::asio::awaitable<std::expected<void, DepError>> start_engine() override {
        if (!sidecars_) co_return std::expected<void, DepError>{};
        auto started = co_await sidecars_->start_engine();
        if (!started) co_return std::unexpected(DepError{started.error()});
        co_return std::expected<void, DepError>{};
    }

private:
    std::weak_ptr<CoreQueueHost> host_;
    std::shared_ptr<wiring::host::EngineSidecars> sidecars_;
};

quarn_queue::service::SidecarEvent
queue_event(const quarn_sidecar::supervisor::SidecarLifecycleEvent& e) {
    using quarn_queue::service::SidecarEvent;
    using quarn_sidecar::supervisor::SidecarLifecycleKind;
    switch (e.kind) {
    case SidecarLifecycleKind::UnexpectedExit:
        return SidecarEvent::UnexpectedExit;
    case SidecarLifecycleKind::CircuitOpen:
        return SidecarEvent::CircuitOpen;
    case SidecarLifecycleKind::Restarted:
        break;
    }
    return e.fell_back.value_or(false) ? SidecarEvent::RestartedOnCpu : SidecarEvent::Restarted;
}

// What the queue did about a sidecar event, in the log; nobody else is told.
void log_outcome(const std::string& plugin_id,
                 const quarn_queue::service::SidecarEventOutcome& outcome) {
    namespace tracing = quarn_core::tracing;
    if (outcome.lost && outcome.copy)
        tracing::info(kResourcesTarget,
                      "engine moved to the CPU (GPU unsupported); lost take re-queued",
                      {{"lost", *outcome.lost}, {"copy", *outcome.copy}});
    if (outcome.requeue_error)
        tracing::error(kResourcesTarget, "failed to re-queue the take lost to the GPU fallback",
                       {{"lost", outcome.lost.value_or("")}, {"error", *outcome.requeue_error}});
    if (outcome.pause_error)
        tracing::error(kResourcesTarget, "failed to pause queue after sidecar exit",
                       {{"id", plugin_id}, {"error", *outcome.pause_error}});
    if (outcome.abort_error)
        tracing::error(kResourcesTarget, "failed to abort generation after sidecar exit",
                       {{"id", plugin_id}, {"error", *outcome.abort_error}});
}

} // namespace

std::shared_ptr<CoreQueueHost> CoreQueueHost::build(const fs::path& data_dir,
                                                    wiring::host::EngineSeams seams,
                                                    boost::asio::any_io_executor executor,
                                                    quarn_core::events::EventBus bus,
                                                    GenerationQueueScheduler::Parts parts) {
    std::shared_ptr<CoreQueueHost> host(new CoreQueueHost());
    host->engine_host_ = seams.engine_host;
    host->sidecars_ = seams.sidecars;
    host->registry_ = std::make_shared<quarn_engine::registry::EngineRegistry>(
        seams.engine_host, seams.drivers,
        std::make_shared<quarn_engine::defaults::EngineDefaults>(data_dir / "engine-defaults.json"),
        executor);
    if (seams.on_installed_change) {
        std::weak_ptr<quarn_engine::registry::EngineRegistry> registry = host->registry_;
        seams.on_installed_change([registry] {
            if (auto r = registry.lock()) r->invalidate_installed();
        });
    }
    host->adapter_ = std::make_shared<quarn_queue::adapter::EngineTargetAdapter>(host->registry_);
    if (auto sidecars = seams.sidecars)
        host->adapter_->with_take_done(
            [sidecars](const std::string& plugin_id) { sidecars->note_take_done(plugin_id); });
    auto store = std::make_shared<quarn_queue::store::FileQueueStore>(
        data_dir / quarn_queue::store::kFileName, host->adapter_->recipe_rules());
    if (!parts.find_take) parts.find_take = seams.find_take;
    host->scheduler_ =
        std::make_shared<GenerationQueueScheduler>(store, host->adapter_, std::move(parts));
    host->scheduler_->subscribe([bus](const quarn_contract::generation_queue::QueueSnapshot& s) {
        bus.publish(kSnapshotTopic, quarn_json::to_value(s));
    });
    host->service_ =
        std::make_shared<quarn_queue::service::GenerationQueue>(*host->scheduler_, host->adapter_);
    host->connect_resources(seams.sidecars, executor, bus);
    return host;
}

void CoreQueueHost::connect_resources(std::shared_ptr<wiring::host::EngineSidecars> sidecars,
                                      boost::asio::any_io_executor executor,
                                      quarn_core::events::EventBus bus) {
    std::weak_ptr<CoreQueueHost> self = shared_from_this();
    coordinator_ = quarn_sidecar::coordinator::ResourceCoordinator::create(
        std::make_shared<QueueResources>(self, sidecars), executor);
    coordinator_->subscribe([bus](const quarn_sidecar::coordinator::ResourceState& state) {
        bus.publish(kResourceStateTopic, state.to_json());
    });
    // The coordinator knows a take generates exactly while the queue names an active entry.
    auto coordinator = *coordinator_;
    scheduler_->subscribe([coordinator](const quarn_contract::generation_queue::QueueSnapshot& s) {
        coordinator.note_generating(s.active_id.has_value());
    });
    if (!sidecars) return;
    // Only the active engine's sidecar concerns the queue; the queue's work runs on its own task
    // so whoever reports the event is never held up by it.
    sidecars->on_lifecycle(
        [self, executor](const quarn_sidecar::supervisor::SidecarLifecycleEvent& e) {
            auto host = self.lock();
            if (!host) return;
            auto active = host->registry_->active_engine_id();
            if (!active || *active != e.id) return;
            auto service = host->service_;
            auto event = queue_event(e);
            auto plugin_id = e.id;
            auto task = [service, event, plugin_id]() -> boost::asio::awaitable<void> {
                auto op = service->on_sidecar_event(event);
                auto outcome = co_await std::move(op);
                log_outcome(plugin_id, outcome);
            };
            boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
        });
}

void CoreQueueHost::mark_runtime_ready() {
    if (!runtime_ready_->get()) runtime_ready_->set(true);
}

boost::asio::awaitable<std::expected<void, std::string>> CoreQueueHost::ready() {
    auto receiver = runtime_ready_->subscribe();
    if (!runtime_ready_->get()) {
        auto raised = co_await receiver.wait_for([](bool ready) { return ready; });
        if (!raised) co_return std::unexpected(std::string("channel closed"));
    }
    auto scheduler = scheduler_;
    auto init = [scheduler]() -> boost::asio::awaitable<std::optional<std::string>> {
        auto first = co_await scheduler->init();
        if (!first) co_return first.error().display();
        co_return std::nullopt;
    };
    auto outcome = co_await readiness_.get_or_init(std::move(init));
    if (outcome) co_return std::unexpected(*outcome);
    co_return std::expected<void, std::string>{};
}

std::optional<QueueDocument> CoreQueueHost::snapshot() const {
    return scheduler_->document();
}

boost::asio::awaitable<std::expected<Lease, std::string>>
CoreQueueHost::admission_hold(wiring::host::RefusalRule refusal) {
    GenerationQueueScheduler::HoldRule rule = std::move(refusal);
    auto held = co_await scheduler_->inhibit_for(std::move(rule));
    if (!held) co_return std::unexpected(held.error().display());
    co_return std::make_unique<BoxedLease>(std::move(*held));
}

boost::asio::awaitable<std::expected<void, std::string>> CoreQueueHost::shutdown() {
    auto stopped = co_await scheduler_->shutdown();
    // A Core stopped during its boot never raises the runtime-ready signal: whoever still waits
    // for it (the engine progress relay, holding this host) is answered now instead of holding
    // the host for good.
    runtime_ready_->close();
    if (!stopped) co_return std::unexpected(stopped.error().display());
    co_return std::expected<void, std::string>{};
}

std::optional<std::string> CoreQueueHost::active_engine_id() const {
    return registry_->active_engine_id();
}

std::optional<quarn_sidecar::coordinator::ResourceCoordinator> CoreQueueHost::coordinator() const {
    return coordinator_;
}

void CoreQueueHost::progress_changed() const {
    scheduler_->progress_changed();
}

std::shared_ptr<wiring::host::QueueHost> make_queue_host(const fs::path& data_dir,
                                                         wiring::host::EngineSeams seams,
                                                         boost::asio::any_io_executor executor,
                                                         quarn_core::events::EventBus bus) {
    return CoreQueueHost::build(data_dir, std::move(seams), std::move(executor), std::move(bus));
}

} // namespace quarn_core::host::queue_host
