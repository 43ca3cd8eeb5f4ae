#pragma once
// Runs generations on the first-generation engine server: one client job is a language-model
// engine job ("/lm") and then a synthesis engine job ("/synth"), each started, polled until its
// result arrives and cancellable upstream. The client keeps every job's state, lets callers wait
// for a job to settle, hands the finished WAV and its evidence to the take sink, remembers each
// job's LM result for comparison takes, and turns the engine's log lines into per-job progress. At
// most one job is live at a time: the engine runs one.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_engine_ace/progress.hpp"
#include "quarn_engine_ace/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Declared only: the evidence records reach the Core host's every source through this header.
namespace quarn_contract::generation_evidence {
struct EngineGenerationEvidence;
struct GenerationEngineIdentity;
} // namespace quarn_contract::generation_evidence

namespace quarn_engine_api::take_sink {
class TakeSink;
}

namespace quarn_engine_ace::client {

using error::EngineError;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_contract::generation_evidence::EngineGenerationEvidence;
using quarn_contract::generation_evidence::GenerationEngineIdentity;
using quarn_engine_api::take_sink::TakeSink;
using transport::Clock;
using transport::EngineSidecar;

// The part of a client that a compatibility proof uses.
class GenerationClient {
public:
    virtual ~GenerationClient() = default;
    // The new job's id at once ("engine_busy" while a job is live).
    virtual std::expected<std::string, EngineError>
    generate(GenerateRequest request, std::optional<GenerationEngineIdentity> identity,
             std::optional<std::string> blueprint) const = 0;
    // The job's final state; none for a job the client does not know.
    virtual boost::asio::awaitable<std::optional<JobState>> settled(std::string job_id) const = 0;
    virtual std::optional<std::string> blueprint(std::string_view job_id) const = 0;
};

// Makes a client bound to an engine sidecar, handing its takes to the sink.
using GenerationClientFactory = std::function<std::shared_ptr<GenerationClient>(
    EngineSidecar sidecar, std::shared_ptr<TakeSink> sink)>;

struct EngineDeps {
    EngineSidecar sidecar;
    // Where finished takes go; a take whose evidence the sink refuses is taken back.
    std::shared_ptr<TakeSink> sink;
    // Where each job's task runs.
    boost::asio::any_io_executor executor;
    std::function<std::string()> new_job_id;
    std::shared_ptr<Clock> clock;
    std::uint64_t poll_interval_ms = 1'000;
    std::uint64_t lm_timeout_ms = 300'000;
    std::uint64_t synth_timeout_ms = 1'200'000;
    std::uint64_t cancel_timeout_ms = 5'000;
    // The synthesis answer's cap.
    std::uint64_t synth_result_max_bytes = std::uint64_t{1} << 30;

    // UUID version 4 job ids and the system clock.
    static EngineDeps make(EngineSidecar sidecar, std::shared_ptr<TakeSink> sink,
                           boost::asio::any_io_executor executor);
};

class EngineClient final : public GenerationClient {
public:
    struct Inner;
    explicit EngineClient(EngineDeps deps);
    ~EngineClient() override;

    std::expected<std::string, EngineError>
    generate(GenerateRequest request, std::optional<GenerationEngineIdentity> identity,
             std::optional<std::string> blueprint) const override;
    // A copy with the progress digest added as "generationProgress".
    std::optional<JobState> job_state(std::string_view job_id) const;
    boost::asio::awaitable<std::optional<JobState>> settled(std::string job_id) const override;
    std::optional<std::string> blueprint(std::string_view job_id) const override;
    // Never fails; a job that is not live is left alone.
    boost::asio::awaitable<void> cancel(std::string job_id) const;
    // Ends the live job with exactly this error; its id, or none when no job is live.
    boost::asio::awaitable<std::optional<std::string>> abort_active(std::string code,
                                                                    std::string message) const;
    // Feeds the live job's progress; empty when no job is live.
    std::vector<progress::GenerationProgressEvent> ingest_stderr_line(std::string_view line) const;
    // Where the job tasks run.
    const boost::asio::any_io_executor& executor() const;

private:
    std::shared_ptr<Inner> inner_;
};

// Real clients over the given executor (the factory the host hands to its proofs).
GenerationClientFactory engine_client_factory(boost::asio::any_io_executor executor);

} // namespace quarn_engine_ace::client
