#include "quarn_core/host/proof_engine.hpp"

#include "quarn_contract/generation_evidence.hpp"

namespace quarn_core::host::proof_engine {

take_sink::SinkAsync<std::string> Wav::add_take(take_sink::Take take) {
    {
        std::lock_guard lock(mutex_);
        wav_ = std::move(take.wav);
    }
    co_return std::move(take.job_id);
}

take_sink::SinkAsync<void> Wav::save_preview(std::string, take_sink::Bytes) {
    co_return std::expected<void, std::string>();
}

take_sink::SinkAsync<void> Wav::save_evidence(std::string, take_sink::EngineGenerationEvidence) {
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<void> Wav::discard(std::string) {
    co_return;
}

take_sink::SinkAsync<void> Wav::record_prompt(std::string) {
    co_return std::expected<void, std::string>();
}

std::optional<std::string> Wav::take() {
    std::optional<take_sink::Bytes> wav;
    {
        std::lock_guard lock(mutex_);
        wav = std::exchange(wav_, std::nullopt);
    }
    if (!wav) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(wav->data()), wav->size());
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
