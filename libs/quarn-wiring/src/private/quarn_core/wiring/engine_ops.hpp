#pragma once
// The engine operation channels: selecting the engine, retrying the engines on the graphics
// processor, restarting the running sidecars, and the engine actions self-test with its stored
// verdict.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/engine.hpp"

#include "quarn_core/host/actions_probe.hpp"
#include "quarn_sidecar/coordinator.hpp"

#include <expected>
#include <string>

namespace quarn_core::wiring::engine_ops {

inline constexpr std::string_view kInvalidEngineId = "engine id is invalid";
// Engine ids are plug-in ids, counted in UTF-16 units as the renderer counts them.
inline constexpr std::size_t kMaxEngineIdUnits = 128;

// A JSON string of 1 to 128 UTF-16 units, unchanged (not trimmed); anything else is
// "engine id is invalid".
std::expected<std::string, std::string> engine_id(const quarn_json::Value& value);

// The coordinator's engine-change hold, given back when the self-test ends.
class Lease final : public quarn_core::host::actions_probe::ProbeLease {
public:
    explicit Lease(quarn_sidecar::coordinator::ResourceRelease release)
        : release_(std::move(release)) {}
    boost::asio::awaitable<std::expected<void, std::string>> release() override;

private:
    quarn_sidecar::coordinator::ResourceRelease release_;
};

// What the engine actions self-test runs over: the coordinator's engine-change hold, the
// registry's active engine, its installed version and the host's run of the test.
class Probe final : public quarn_core::host::actions_probe::ActionsProbeOperationDeps {
public:
    explicit Probe(engine::Engines engines) : engines_(std::move(engines)) {}

    boost::asio::awaitable<
        std::expected<std::unique_ptr<quarn_core::host::actions_probe::ProbeLease>,
                      quarn_core::host::actions_probe::EngineError>>
    begin_mutation() override;
    std::optional<std::string> engine_id() const override;
    std::optional<std::string> engine_version(std::string_view engine_id) const override;
    boost::asio::awaitable<
        std::expected<quarn_core::host::actions_probe::EngineActionsProbeEvidence,
                      quarn_core::host::actions_probe::EngineError>>
    run(std::string engine_id, std::optional<std::string> version) override;

private:
    engine::Engines engines_;
};

// "engine:select", "engine:retry-gpu", "perf:restartEngine", "engine:actions-probe",
// "engine:actions-evidence", in this order, stopping at the first refusal.
std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const engine::Engines& engines);

// Registers nothing without the queue host's engines.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::engine_ops
