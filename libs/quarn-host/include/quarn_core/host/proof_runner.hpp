#pragma once
// The production compatibility proof runner: the style adapter library's proof run over the
// host's `proof::Proof`, with the adapter library of the heavy data root, the system clock and
// the progress coalesced before it reaches the event bus.
#include "quarn_core/host/proof.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_adapters/proof.hpp"

#include <memory>

namespace quarn_core::host::proof {

// `Proof` as the proof run reaches it: its error texts become the run's errors, and the engine's
// "/props" document is read into the engine driver's properties.
class ProofHostOver final : public quarn_adapters::proof::ProofHost {
public:
    explicit ProofHostOver(std::shared_ptr<Proof> proof) : proof_(std::move(proof)) {}

    boost::asio::awaitable<bool> confirm(std::string adapter_id) override;
    boost::asio::awaitable<std::expected<void, quarn_adapters::error::AdapterError>>
    begin_engine_mutation() override;
    boost::asio::awaitable<void> end_engine_mutation() override;
    std::optional<std::string> active_version(std::string_view pack_id) const override;
    std::optional<PluginManifest> read_installed_manifest(std::string_view pack_id,
                                                          std::string_view version) const override;
    fs::path version_dir(std::string_view pack_id, std::string_view version) const override;
    boost::asio::awaitable<std::expected<void, quarn_adapters::error::AdapterError>>
    hot_swap(PluginManifest manifest) override;
    boost::asio::awaitable<
        std::expected<quarn_engine_ace::props::EngineProps, quarn_adapters::error::AdapterError>>
    read_props(std::string pack_id) override;
    boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb() override;
    boost::asio::awaitable<
        std::expected<quarn_adapters::proof::ProofGeneration, quarn_adapters::error::AdapterError>>
    generate(quarn_contract::engine::GenerateRequest request,
             std::optional<std::string> lm_plan) override;

private:
    std::shared_ptr<Proof> proof_;
};

// The runner `HostServices::proof_runner` takes. Its outcome: the proof record, null when the
// run was declined, or the run's error text.
std::shared_ptr<seams::ProofRunner> adapter_proof_runner();

} // namespace quarn_core::host::proof
