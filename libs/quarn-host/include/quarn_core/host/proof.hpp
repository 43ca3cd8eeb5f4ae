#pragma once
// The Core's side of an adapter compatibility proof: the engine-change lease (kept in a slot
// between begin and end, given back when the proof is dropped), the installed engine's manifest
// and folder, the hot swap of its sidecar, the graphics memory in use, and the progress relay.
#include "quarn_core/host/core_host.hpp"

#include "quarn_contract/adapters.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_core::host::proof {

inline constexpr std::string_view kProgressTopic = "adapters:compatibility-proof-progress";
// The engine's "/props" answer checked as the engine driver accepts it (the driver's envelope
// reader: status, content type, size, UTF-8, JSON); the document itself is the proof's to read.
std::expected<quarn_json::Value, std::string>
read_props_document(const quarn_sidecar::transport::TransportResponse& response);

class Proof {
public:
    Proof(std::shared_ptr<CoreHost> host, std::shared_ptr<wiring::host::QueueHost> queue)
        : host_(std::move(host)), queue_(std::move(queue)) {}
    // A lease still in the slot is given back by its own destructor.
    ~Proof() = default;

    // The user confirmed the gesture before the run began.
    boost::asio::awaitable<bool> confirm() { co_return true; }
    // Error: the resource coordinator's message ("A training is already running.").
    boost::asio::awaitable<std::expected<void, std::string>> begin_engine_mutation();
    boost::asio::awaitable<std::expected<void, std::string>> end_engine_mutation();
    bool holds_lease() const;

    std::optional<std::string> active_version(std::string_view id) const;
    // With the second-generation idle-unload default applied.
    std::optional<PluginManifest> read_installed_manifest(std::string_view id,
                                                          std::string_view version) const;
    // The empty path when the store cannot be opened or the id or version is not safe.
    fs::path version_dir(std::string_view id, std::string_view version) const;
    boost::asio::awaitable<std::expected<void, std::string>> hot_swap(PluginManifest manifest);
    // Megabytes of graphics memory in use by the NVIDIA tool, bounded in time and output; absent
    // when the tool is missing, fails or is slow.
    boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb();
    // One clip from the first-generation engine through a fresh client (see proof_engine).
    boost::asio::awaitable<std::expected<proof_engine::ProofGeneration, std::string>>
    generate(quarn_contract::engine::GenerateRequest request, std::optional<std::string> blueprint);
    // GET "/props" from the pack's running sidecar; the checked document, the transport error's
    // text or the reader's text.
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    read_props(std::string id);

private:
    std::shared_ptr<CoreHost> host_;
    std::shared_ptr<wiring::host::QueueHost> queue_;
    mutable std::mutex lease_mutex_;
    std::optional<quarn_sidecar::coordinator::ResourceRelease> lease_;
};

// One per Core, made by the runtime build and kept in the host's `proofs` slot; no state of its
// own. Each confirmed proof gets a fresh `Proof` and a progress publisher over the bus. It holds
// the host and the queue weakly: it lives in the host's own slot, and the queue host is built
// over the host, so strong handles would keep both alive for ever.
class CompatibilityProofs {
public:
    CompatibilityProofs(fs::path heavy_root, const std::shared_ptr<CoreHost>& host,
                        const std::shared_ptr<wiring::host::QueueHost>& queue,
                        quarn_core::events::EventBus bus)
        : heavy_root_(std::move(heavy_root)), host_(host), queue_(queue), bus_(std::move(bus)) {}

    const fs::path& heavy_root() const noexcept { return heavy_root_; }
    // Runs one proof after the user confirmed the gesture and gives back the runner's outcome.
    // Errors: "adapter compatibility proofs are not available" when no runner is wired or the
    // runtime is gone.
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run_confirmed(std::string adapter_id) const;

private:
    fs::path heavy_root_;
    std::weak_ptr<CoreHost> host_;
    std::weak_ptr<wiring::host::QueueHost> queue_;
    quarn_core::events::EventBus bus_;
};

// Publishes one progress record on the bus under kProgressTopic; nobody listening is no error.
void publish_progress(const quarn_core::events::EventBus& bus,
                      const quarn_contract::adapters::AdapterProofProgress& progress,
                      const quarn_sidecar::log::Log& log);

} // namespace quarn_core::host::proof
