#pragma once
// The generation queue as the Core host runs it: the engine registry (told of every plug-in
// store change), the engine target adapter over it, the queue document store in the data
// folder, the scheduler whose snapshots go out as "queue:snapshot", the queue service, the
// readiness gate the channels await and the resource coordinator.
#include "quarn_core/host/engine_seams.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_async/once_cell.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_queue/adapter.hpp"
#include "quarn_queue/scheduler.hpp"
#include "quarn_queue/service.hpp"

#include <filesystem>
#include <memory>

namespace quarn_core::host::queue_host {

namespace fs = std::filesystem;
using quarn_contract::generation_queue::QueueDocument;
using quarn_plugins::lifecycle::Lease;

inline constexpr std::string_view kSnapshotTopic = "queue:snapshot";
inline constexpr std::string_view kResourceStateTopic = "resource:state";
inline constexpr std::string_view kQueueGone = "the generation queue has shut down";
inline constexpr std::string_view kResourcesTarget = "quarn_core::wiring::resources";

class CoreQueueHost final : public wiring::host::QueueHost,
                            public std::enable_shared_from_this<CoreQueueHost> {
public:
    // Builds everything and starts no work. `parts` replaces the scheduler's clock, ids and timer
    // (tests); the defaults are the system's.
    static std::shared_ptr<CoreQueueHost>
    build(const fs::path& data_dir, wiring::host::EngineSeams seams,
          boost::asio::any_io_executor executor, quarn_core::events::EventBus bus,
          quarn_queue::scheduler::GenerationQueueScheduler::Parts parts = {});

    void mark_runtime_ready() override;
    boost::asio::awaitable<std::expected<void, std::string>> ready() override;
    std::optional<QueueDocument> snapshot() const override;
    boost::asio::awaitable<std::expected<Lease, std::string>>
    admission_hold(wiring::host::RefusalRule refusal) override;
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override;
    std::optional<std::string> active_engine_id() const override;
    std::optional<quarn_sidecar::coordinator::ResourceCoordinator> coordinator() const override;
    void progress_changed() const override;
    std::shared_ptr<quarn_engine::registry::EngineRegistry> engine_registry() const override {
        return registry_;
    }
    std::shared_ptr<const quarn_engine::registry::EngineHost> engine_host() const override {
        return engine_host_;
    }
    std::shared_ptr<wiring::host::EngineSidecars> engine_sidecars() const override {
        return sidecars_;
    }
    std::shared_ptr<const quarn_queue::service::GenerationQueue> queue_service() const override {
        return service_;
    }
    std::shared_ptr<const quarn_queue::scheduler::GenerationQueueScheduler>
    queue_scheduler() const override {
        return scheduler_;
    }

    const std::shared_ptr<quarn_engine::registry::EngineRegistry>& registry() const noexcept {
        return registry_;
    }
    const std::shared_ptr<quarn_queue::adapter::EngineTargetAdapter>& adapter() const noexcept {
        return adapter_;
    }
    const quarn_queue::scheduler::GenerationQueueScheduler& scheduler() const noexcept {
        return *scheduler_;
    }
    const std::shared_ptr<quarn_queue::scheduler::GenerationQueueScheduler>&
    shared_scheduler() const noexcept {
        return scheduler_;
    }
    const std::shared_ptr<quarn_queue::service::GenerationQueue>& service() const noexcept {
        return service_;
    }

private:
    CoreQueueHost() = default;
    // The coordinator over this host: its states published as "resource:state", told by every
    // snapshot whether a take generates, and the active engine's sidecar events handed to the
    // queue.
    void connect_resources(std::shared_ptr<wiring::host::EngineSidecars> sidecars,
                           boost::asio::any_io_executor executor, quarn_core::events::EventBus bus);

    std::shared_ptr<quarn_engine::registry::EngineRegistry> registry_;
    std::shared_ptr<const quarn_engine::registry::EngineHost> engine_host_;
    std::shared_ptr<wiring::host::EngineSidecars> sidecars_;
    std::shared_ptr<quarn_queue::adapter::EngineTargetAdapter> adapter_;
    std::shared_ptr<quarn_queue::scheduler::GenerationQueueScheduler> scheduler_;
    std::shared_ptr<quarn_queue::service::GenerationQueue> service_;
    std::optional<quarn_sidecar::coordinator::ResourceCoordinator> coordinator_;
    std::unique_ptr<quarn_async::Watch<bool>> runtime_ready_ =
        std::make_unique<quarn_async::Watch<bool>>(false);
    quarn_async::OnceCell<std::optional<std::string>> readiness_;
};

// The HostServices::queue factory of the desktop program.
std::shared_ptr<wiring::host::QueueHost> make_queue_host(const fs::path& data_dir,
                                                         wiring::host::EngineSeams seams,
                                                         boost::asio::any_io_executor executor,
                                                         quarn_core::events::EventBus bus);

} // namespace quarn_core::host::queue_host
