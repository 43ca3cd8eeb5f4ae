#include "quarn_core/host/proof_engine.hpp"

#include "quarn_contract/generation_evidence.hpp"

namespace quarn_core::host::proof_engine {

boost::asio::awaitable<std::expected<std::string, std::string>>
Wav::write_wav(std::string job_id, std::string wav, quarn_contract::engine::GenerateRequest,
               quarn_contract::media::WavFacts,
               quarn_contract::generation_evidence::GenerationEngineIdentity) {
    {
        std::lock_guard lock(mutex_);
        wav_ = std::move(wav);
    }
    co_return std::move(job_id);
}

std::optional<std::string> Wav::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(wav_, std::nullopt);
}

boost::asio::awaitable<std::expected<ProofGeneration, std::string>>
generate(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport,
         const EngineClientFactory& make_client, quarn_contract::engine::GenerateRequest request,
         std::optional<std::string> blueprint) {
    using Out = std::expected<ProofGeneration, std::string>;
    auto sink = std::make_shared<Wav>();
    // A client of its own: the proof shares no job with the Core's generation.
    auto client = make_client(quarn_engine_ace::transport::EngineSidecar::bound(
                                  std::move(transport), std::string(kEngineId)),
                              sink);
    quarn_contract::generation_evidence::GenerationEngineIdentity identity{
        std::string(kEngineId), std::string(kIdentityVersion)};
    auto job = client->generate(std::move(request), std::move(identity), std::move(blueprint));
    if (!job) co_return Out(std::unexpect, job.error().message);
    auto waiting = client->settled(*job);
    auto state = co_await std::move(waiting);
    auto audio = sink->take();
    if (state && audio && state->status == quarn_contract::engine::JobStatus::Done)
        co_return ProofGeneration{std::move(*audio), client->blueprint(*job)};
    if (state && state->error) co_return Out(std::unexpect, state->error->message);
    co_return Out(std::unexpect, std::string("The proof audio job did not finish"));
}

} // namespace quarn_core::host::proof_engine
