#pragma once
// The engine registry's view of installed engine packs through the Core host, and the engine
// doctor: a read-only report of who holds the graphics processor (or, on a machine without one,
// the processor), which engine is active and whether it runs, and how the generation queue stands.
#include "quarn_core/host/core_host.hpp"

#include "quarn_contract/engine_doctor.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_hardware/probe.hpp"

#include <optional>

namespace quarn_core::host::engine_host {

class HostEngine final : public quarn_engine::registry::EngineHost {
public:
    explicit HostEngine(std::shared_ptr<CoreHost> host) : host_(std::move(host)) {}

    std::vector<quarn_engine::registry::InstalledPluginRef> list_installed() const override;
    std::optional<PluginManifest> read_installed_manifest(std::string_view id,
                                                          std::string_view version) const override;
    std::expected<quarn_engine::registry::SignedDescriptor, std::string>
    read_signed_descriptor(std::string_view id, std::string_view version,
                           const PluginManifest& manifest) const override;
    bool sidecar_running(std::string_view id) const override;
    std::optional<std::string> compute_notice(const PluginManifest& manifest) const override;
    quarn_sdk::platform::HostPlatform host_platform() const override;

private:
    std::shared_ptr<CoreHost> host_;
};

// A second-generation engine whose executable states no idle unload gets 10 minutes.
inline constexpr double kDefaultIdleUnloadMinutes = 10;
PluginManifest with_v2_idle_default(PluginManifest manifest);

} // namespace quarn_core::host::engine_host

namespace quarn_core::host::doctor {

using quarn_contract::engine_doctor::EngineDoctor;
using quarn_contract::engine_doctor::EngineDoctorEngine;
using quarn_contract::engine_doctor::GpuOwnerView;

GpuOwnerView view(const quarn_sidecar::coordinator::owner::GpuOwner& owner);

EngineDoctor
build_doctor(const std::optional<quarn_sidecar::coordinator::owner::GpuLease>& lease,
             const std::optional<EngineDoctorEngine>& engine,
             const std::optional<quarn_contract::generation_queue::QueueDocument>& snapshot);

// The active engine (by the queue's registry), whether its sidecar runs, its idle unload.
std::optional<EngineDoctorEngine> engine_facts(const wiring::host::QueueHost& queue,
                                               const std::shared_ptr<CoreHost>& host);

// "cpu" when the hardware report lists no graphics device; none with a device or no report.
std::optional<std::string> compute_device(const quarn_hardware::probe::HardwareReport* report);

// The GPU lease is read first; then the queue's readiness is awaited (a failure gives zero
// counts) and the host's hardware report (probed once per holder). Never fails; without a queue
// host (none in this program) the report is empty.
boost::asio::awaitable<EngineDoctor> engine_doctor(std::shared_ptr<wiring::host::QueueHost> queue,
                                                   std::shared_ptr<CoreHost> host);

inline constexpr std::string_view kDoctorChannel = "engine:doctor";

// Registers "engine:doctor": arguments ignored, the report as JSON.
std::expected<void, quarn_core::registry::RegistryError>
register_engine_doctor(quarn_core::registry::Registry& registry,
                       std::shared_ptr<wiring::host::QueueHost> queue,
                       std::shared_ptr<CoreHost> host);

} // namespace quarn_core::host::doctor
