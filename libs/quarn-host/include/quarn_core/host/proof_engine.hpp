#pragma once
// One clip of a compatibility proof from the installed first-generation engine: a fresh engine
// client per call, sharing no job with the Core's own generation, whose audio lands in a `Wav`
// sink that keeps only the last clip handed in.
#include "quarn_core/host/actions_probe.hpp"

#include "quarn_contract/engine.hpp"
#include "quarn_contract/generation_evidence.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_core::host::proof_engine {

inline constexpr std::string_view kEngineId = "vx.quarn.engine.acestep";
// The identity every proof generation carries, whatever version is installed.
inline constexpr std::string_view kIdentityVersion = "0.1.4";

// Where an engine client hands over a job's audio.
class GenerationSink {
public:
    virtual ~GenerationSink() = default;
    // Answers the text under which the clip was kept.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>>
    write_wav(std::string job_id, std::string wav) = 0;
};

// Keeps a copy of the last clip; never fails.
class Wav final : public GenerationSink {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>>
    write_wav(std::string job_id, std::string wav) override;
    // The kept clip, leaving the sink empty.
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> wav_;
};

// The part of a first-generation engine client that a proof uses.
class EngineClient {
public:
    virtual ~EngineClient() = default;
    // The new job's id at once, or why it could not start ("engine_busy", …).
    virtual boost::asio::awaitable<std::expected<std::string, actions_probe::EngineError>>
    generate(quarn_contract::engine::GenerateRequest request,
             quarn_contract::generation_evidence::GenerationEngineIdentity identity,
             std::optional<std::string> blueprint) = 0;
    // The job's final state; nothing for a job the client does not know.
    virtual boost::asio::awaitable<std::optional<quarn_contract::engine::JobState>>
    settled(std::string job_id) = 0;
    virtual std::optional<std::string> blueprint(std::string_view job_id) const = 0;
};

// Makes a client bound to one engine sidecar, handing audio to the sink.
using EngineClientFactory = std::function<std::shared_ptr<EngineClient>(
    quarn_sidecar::transport::BoundTransport engine, std::shared_ptr<GenerationSink> sink)>;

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
