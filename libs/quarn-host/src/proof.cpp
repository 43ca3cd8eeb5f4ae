#include "quarn_core/host/proof.hpp"

#include "quarn_core/host/engine_host.hpp"

#include "quarn_engine_ace/props.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quarn_core::host::proof {

using quarn_json::Value;

boost::asio::awaitable<std::expected<void, std::string>> Proof::begin_engine_mutation() {
    auto coordinator = queue_ ? queue_->coordinator() : std::nullopt;
    if (!coordinator)
        co_return std::unexpected(std::string("the resource coordinator is not available"));
    auto lease = co_await coordinator->begin_engine_mutation();
    if (!lease) co_return std::unexpected(lease.error().display());
    std::optional<quarn_sidecar::coordinator::ResourceRelease> earlier;
    {
        std::lock_guard lock(lease_mutex_);
        earlier.swap(lease_);
        lease_.emplace(std::move(*lease));
    }
    // A lease from an unmatched earlier begin is given back, not leaked.
    if (earlier) (void)co_await earlier->release();
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> Proof::end_engine_mutation() {
    std::optional<quarn_sidecar::coordinator::ResourceRelease> lease;
    {
        std::lock_guard lock(lease_mutex_);
        lease.swap(lease_);
    }
    if (!lease) co_return std::expected<void, std::string>{};
    auto released = co_await lease->release();
    if (!released) co_return std::unexpected(released.error().display());
    co_return std::expected<void, std::string>{};
}

bool Proof::holds_lease() const {
    std::lock_guard lock(lease_mutex_);
    return lease_.has_value();
}

std::optional<std::string> Proof::active_version(std::string_view id) const {
    auto store = host_->store();
    if (!store) return std::nullopt;
    auto status = store->status(id);
    if (!status || !status->active_version || status->active_version->empty()) return std::nullopt;
    return status->active_version;
}

std::optional<PluginManifest> Proof::read_installed_manifest(std::string_view id,
                                                             std::string_view version) const {
    auto m = host_->manifest(id, version);
    if (!m) return std::nullopt;
    return engine_host::with_v2_idle_default(std::move(*m));
}

fs::path Proof::version_dir(std::string_view id, std::string_view version) const {
    return host_->version_dir(id, version);
}

boost::asio::awaitable<std::expected<void, std::string>> Proof::hot_swap(PluginManifest manifest) {
    // As every start of a first-generation engine: the ordinary engine the proof restores gets
    // the engine adapter root back, or the user's styles would be gone until its next start. A
    // manifest that names a proof root keeps it.
    if (manifest.kind == quarn_sdk::manifest::PluginKind::Engine && !manifest.engine) {
        auto prepared = co_await host_->with_adapter_root(manifest);
        if (prepared) manifest = std::move(*prepared);
    }
    auto sidecar = sidecar_manifest(manifest);
    if (!sidecar) co_return std::unexpected(std::move(sidecar.error()));
    auto swapped = co_await host_->supervisor().hot_swap(std::move(*sidecar));
    if (!swapped) co_return std::unexpected(swapped.error().display());
    co_return std::expected<void, std::string>{};
}

std::expected<quarn_json::Value, std::string>
read_props_document(const quarn_sidecar::transport::TransportResponse& response) {
    return quarn_engine_ace::props::read_props_value(response);
}

boost::asio::awaitable<std::expected<proof_engine::ProofGeneration, std::string>>
Proof::generate(quarn_contract::engine::GenerateRequest request,
                std::optional<std::string> blueprint) {
    const auto& make_client = host_->services().engine_client;
    if (!make_client) co_return std::unexpected(std::string("the engine client is not available"));
    co_return co_await proof_engine::generate(host_->sidecar_transport(), make_client,
                                              std::move(request), std::move(blueprint));
}

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
Proof::read_props(std::string id) {
    // The cap one past the limit keeps a runaway answer out of memory and still tells "too
    // large" apart from a body of exactly the limit.
    auto request = quarn_sidecar::transport::TransportRequest::get("/props");
    request.max_bytes = quarn_engine_ace::props::kPropsMaxBytes + 1;
    auto response = co_await host_->sidecar_transport()->request(std::move(id), std::move(request));
    if (!response) {
        if (response.error().is<quarn_sidecar::transport::TransportError::TooLarge>())
            co_return std::unexpected(std::string("engine /props response is too large"));
        co_return std::unexpected(response.error().display());
    }
    co_return read_props_document(*response);
}

boost::asio::awaitable<std::optional<std::uint64_t>> Proof::vram_used_mb() {
    auto query = quarn_hardware::nvidia::vram_used_mb();
    co_return co_await std::move(query);
}

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
CompatibilityProofs::run_confirmed(std::string adapter_id) const {
    auto host = host_.lock();
    auto runner = host ? host->services().proof_runner : nullptr;
    if (!runner)
        co_return std::unexpected(std::string("adapter compatibility proofs are not available"));
    // A fresh lease slot per run: nothing of one proof outlives it.
    auto proof = std::make_shared<Proof>(host, queue_.lock());
    seams::ProofRunner::Publish publish =
        [bus = bus_, log = host->log()](quarn_contract::adapters::AdapterProofProgress p) {
            publish_progress(bus, p, log);
        };
    co_return co_await runner->run(std::move(adapter_id), heavy_root_, std::move(proof),
                                   std::move(publish));
}

void publish_progress(const quarn_core::events::EventBus& bus,
                      const quarn_contract::adapters::AdapterProofProgress& progress,
                      const quarn_sidecar::log::Log& log) {
    Value payload;
    try {
        payload = quarn_json::to_value(progress);
    } catch (const std::exception& e) {
        log.error("quarn_core::host::proof", "compatibility proof progress could not be published",
                  {{"error", Value(e.what())}});
        return;
    }
    (void)bus.publish(kProgressTopic, std::move(payload));
}

} // namespace quarn_core::host::proof
