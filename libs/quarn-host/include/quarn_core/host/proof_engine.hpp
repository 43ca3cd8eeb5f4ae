#pragma once
// One clip of a compatibility proof from the installed first-generation engine: a fresh engine
// client per call, sharing no job with the Core's own generation, whose audio lands in a `Wav`
// take sink that keeps only the last clip handed in. The client interface is the driver's
// (`quarn_engine_ace::client::GenerationClient`, made by `HostServices::engine_client`).
#include "quarn_contract/engine.hpp"
#include "quarn_engine_ace/client.hpp"
#include "quarn_engine_api/take_sink.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_core::host::proof_engine {

inline constexpr std::string_view kEngineId = "vx.quarn.engine.acestep";
// The identity every proof generation carries, whatever version is installed.
inline constexpr std::string_view kIdentityVersion = "0.1.4";

using quarn_engine_ace::client::GenerationClient;
using EngineClientFactory = quarn_engine_ace::client::GenerationClientFactory;
namespace take_sink = quarn_engine_api::take_sink;

// Keeps a copy of the last clip and answers the job id as the track id; never fails. A proof
// clip is no take of the library: its preview, evidence and prompt are not kept, and there is no
// track to take back.
class Wav final : public take_sink::TakeSink {
public:
    take_sink::SinkAsync<std::string> add_take(take_sink::Take take) override;
    take_sink::SinkAsync<void> save_preview(std::string track_id, take_sink::Bytes wav) override;
    take_sink::SinkAsync<void> save_evidence(std::string track_id,
                                             take_sink::EngineGenerationEvidence evidence) override;
    boost::asio::awaitable<void> discard(std::string track_id) override;
    take_sink::SinkAsync<void> record_prompt(std::string prompt) override;
    // The kept clip, leaving the sink empty.
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<take_sink::Bytes> wav_;
};

struct ProofGeneration {
    std::string audio; // the whole WAV file
    std::optional<std::string> blueprint;
};

// One proof clip. Errors: the engine error's message, the job error's message, or "The proof
// audio job did not finish".
boost::asio::awaitable<std::expected<ProofGeneration, std::string>>
generate(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport,
         const EngineClientFactory& make_client, quarn_contract::engine::GenerateRequest request,
         std::optional<std::string> blueprint);

} // namespace quarn_core::host::proof_engine
