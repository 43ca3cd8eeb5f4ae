#pragma once
// The Core host's side of the first-generation engine driver: `HostAce` (the driver's `AceHost`
// over this host: which first-generation pack is active, its sidecar's health and the shared
// transport; takes go to the host's take sink), `AceProgress` (the relay that carries
// the engine's error-output lines to the driver and its progress to the generation queue), and
// the factories the desktop start-up hands in through `HostServices`.
#include "quarn_core/host/seams.hpp"
#include "quarn_core/progress.hpp"
#include "quarn_engine_ace/client.hpp"
#include "quarn_engine_ace/driver.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quarn_core::host {
class CoreHost;
}

namespace quarn_core::host::ace {

// Holds the host weakly: the driver lives in the registry, which the host's queue owns.
class HostAce final : public quarn_engine_ace::driver::AceHost {
public:
    explicit HostAce(const std::shared_ptr<CoreHost>& host) : host_(host) {}

    // The first active pack whose manifest kind is "engine" and which has no "engine" section.
    std::optional<quarn_engine_ace::driver::ActiveEngine> active_engine() const override;
    std::optional<quarn_engine_ace::driver::AceEngineHealth>
    health(std::string_view plugin_id) const override;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() const override;

private:
    std::weak_ptr<CoreHost> host_;
};

// The progress relay. Both slots are set once; the first value stays, held weakly. Progress
// reaches the queue coalesced to about ten snapshots a second (a change of stage always passes).
class AceProgress final : public seams::ProgressRelay,
                          public std::enable_shared_from_this<AceProgress> {
public:
    explicit AceProgress(
        quarn_core::progress::Throttle::Clock clock = &std::chrono::steady_clock::now)
        : throttle_(std::move(clock)) {}

    void install(quarn_sidecar::stderr_observer::StderrObserverSlot& slot) override;
    void bind_provider(
        std::weak_ptr<const quarn_engine_api::provider::EngineProvider> provider) override;
    boost::asio::awaitable<void>
    bind_queue(std::shared_ptr<wiring::host::QueueHost> queue) override;

    // The observer of a sidecar's error output: one for the active first-generation engine's
    // sidecar, none for every other pack or while no driver is bound.
    std::optional<quarn_sidecar::stderr_observer::LineObserver>
    observer_for(std::string_view plugin_id) const;
    // What the observer does with one line.
    void line(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::weak_ptr<const quarn_engine_ace::driver::AceCompatProvider>> provider_;
    // Weakly: the relay is among the host's services, and the queue host keeps the host's seams.
    std::optional<std::weak_ptr<wiring::host::QueueHost>> queue_;
    mutable quarn_core::progress::Throttle throttle_;
    // The stage of the last phase item seen (0 before any).
    mutable std::atomic<std::uint64_t> stage_{0};
};

// The real driver over a host (for `HostServices::ace_compat`); its client asks a running job
// every `poll_interval_ms` when given, at the client's own pace otherwise.
seams::AceCompatFactory
ace_compat_factory(std::optional<std::uint64_t> poll_interval_ms = std::nullopt);
// Real first-generation clients on the executor (for `HostServices::engine_client`).
quarn_engine_ace::client::GenerationClientFactory
engine_client_factory(boost::asio::any_io_executor executor);

} // namespace quarn_core::host::ace
