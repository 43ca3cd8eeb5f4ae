#pragma once
// The engine sidecars as the generation channels see them: start and stop the active engine pack,
// restart the active sidecars or retry engines on the GPU (both under the engine lease), health,
// lifecycle listeners, and the stored verdict of the engine actions self-test.
#include "quarn_core/host/actions_probe.hpp"
#include "quarn_core/host/core_host.hpp"

#include "quarn_contract/engine_actions.hpp"

#include <map>
#include <optional>

namespace quarn_core::wiring::host {

// How the generation channels and the queue host reach the engine sidecars.
class EngineSidecars {
public:
    virtual ~EngineSidecars() = default;
    virtual boost::asio::awaitable<bool> stop_engine() = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> start_engine() = 0;
    virtual void note_take_done(std::string_view id) const = 0;
    virtual void on_lifecycle(quarn_sidecar::supervisor::Listener listener) const = 0;
    virtual std::map<std::string, quarn_sidecar::supervisor::SidecarHealth> health_all() const = 0;
    // The installed packs the boot skipped at the host check whose skipped version is still the
    // active one and which no sidecar runs for, by id.
    virtual std::map<std::string, quarn_core::host::BootSkip> skipped_at_boot() const { return {}; }
    virtual boost::asio::awaitable<std::expected<void, std::string>>
    restart_active_sidecars(std::shared_ptr<QueueHost> queue) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>>
    retry_engines_on_gpu(std::shared_ptr<QueueHost> queue) = 0;
    virtual std::optional<std::string> active_version(std::string_view id) const = 0;
    virtual boost::asio::awaitable<
        std::expected<quarn_contract::engine_actions::EngineActionsProbeEvidence,
                      quarn_core::host::actions_probe::EngineError>>
    run_actions_probe(std::string id, std::optional<std::string> version) = 0;
    virtual std::optional<quarn_contract::engine_actions::EngineActionsProbeEvidence>
    actions_evidence() const = 0;
    virtual std::expected<quarn_plugins::PluginLifecycle, std::string>
    plugin_lifecycle(std::shared_ptr<QueueHost> queue) const = 0;
    // A new derived-take engine that holds the Core host for its life.
    virtual std::shared_ptr<quarn_core::host::derive_dispatch::DeriveEngine>
    derive_engine() const = 0;
};

} // namespace quarn_core::wiring::host

namespace quarn_core::host::sidecars {

class HostSidecars final : public wiring::host::EngineSidecars {
public:
    // `clock` paces the engine actions self-test; none: the system clock.
    explicit HostSidecars(std::shared_ptr<CoreHost> host,
                          std::shared_ptr<actions_probe::ProbeClock> clock = nullptr)
        : host_(std::move(host)),
          clock_(clock ? std::move(clock) : std::make_shared<actions_probe::SystemClock>()) {}

    // The first installed pack (by id) whose active manifest suits this host and is an engine.
    std::optional<ActiveManifest> engine_pack() const;
    // True when an engine sidecar ran and has been stopped.
    boost::asio::awaitable<bool> stop_engine() override;
    // Starts the engine pack through the plug-in start; none installed: nothing to do.
    boost::asio::awaitable<std::expected<void, std::string>> start_engine() override;
    void note_take_done(std::string_view id) const override;
    void on_lifecycle(quarn_sidecar::supervisor::Listener listener) const override;
    std::map<std::string, quarn_sidecar::supervisor::SidecarHealth> health_all() const override;
    std::map<std::string, BootSkip> skipped_at_boot() const override;
    std::optional<std::string> active_version(std::string_view id) const override;

    std::expected<quarn_plugins::PluginLifecycle, std::string>
    plugin_lifecycle(std::shared_ptr<wiring::host::QueueHost> queue) const override;
    boost::asio::awaitable<std::expected<void, std::string>>
    restart_active_sidecars(std::shared_ptr<wiring::host::QueueHost> queue) override;
    boost::asio::awaitable<std::expected<void, std::string>>
    retry_engines_on_gpu(std::shared_ptr<wiring::host::QueueHost> queue) override;

    // The engine actions self-test against the sidecar of pack `id`; the verdict and both clips
    // are stored under the heavy-data root. The caller holds the engine-change lease around it.
    boost::asio::awaitable<std::expected<quarn_contract::engine_actions::EngineActionsProbeEvidence,
                                         actions_probe::EngineError>>
    run_actions_probe(std::string id, std::optional<std::string> version) override;

    // "engine-actions-probe.json" under the heavy-data root when it reads as a repaint-extend
    // verdict; "mediaAvailable" recomputed from the two clips in "engine-actions-probe".
    std::optional<quarn_contract::engine_actions::EngineActionsProbeEvidence>
    actions_evidence() const override;

    // A new derived-take engine over this host with an empty provider cache.
    std::shared_ptr<derive_dispatch::DeriveEngine> derive_engine() const override;

private:
    std::shared_ptr<CoreHost> host_;
    std::shared_ptr<actions_probe::ProbeClock> clock_;
};

} // namespace quarn_core::host::sidecars
