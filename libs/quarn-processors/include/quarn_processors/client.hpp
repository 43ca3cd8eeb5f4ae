#pragma once
// The one interface behind which a provider runs a detection job (start, state, cancel), and its
// implementation for processor plug-ins: processor protocol version 1 over the sidecar
// transport, every reply checked before the scheduler sees it.
#include "quarn_processor_api/processor.hpp"
#include "quarn_processors/errors.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_processors::client {

using errors::ProcessorError;
using errors::Result;
using quarn_processor_api::processor::ProcessorBatchRequestV1;
using quarn_processor_api::processor::ProcessorJobStateV1;

// Shared between tasks; implementations keep no per-job state of their caller.
class ProcessorClient {
public:
    virtual ~ProcessorClient() = default;
    // Succeeds when the provider took the job.
    virtual boost::asio::awaitable<Result<void>> start(ProcessorBatchRequestV1 request) = 0;
    virtual boost::asio::awaitable<Result<ProcessorJobStateV1>> state(std::string job_id) = 0;
    // Succeeds when the provider confirms the job is stopped (or was never its or already over).
    virtual boost::asio::awaitable<Result<void>> cancel(std::string job_id) = 0;
};

// Bounds of every exchange with a processor sidecar: a reply is small, and a sidecar that stops
// answering must not hold the job runner.
struct SidecarBounds {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds cancel_timeout{std::chrono::seconds(5)};
    std::uint64_t max_reply_bytes = std::uint64_t{1} << 20;
};

class ProcessorSidecarClient final : public ProcessorClient {
public:
    explicit ProcessorSidecarClient(quarn_sidecar::transport::BoundTransport transport,
                                    SidecarBounds bounds = {});

    boost::asio::awaitable<Result<void>> start(ProcessorBatchRequestV1 request) override;
    boost::asio::awaitable<Result<ProcessorJobStateV1>> state(std::string job_id) override;
    boost::asio::awaitable<Result<void>> cancel(std::string job_id) override;

private:
    boost::asio::awaitable<Result<quarn_json::Object>>
    send(quarn_sidecar::transport::TransportRequest request) const;

    quarn_sidecar::transport::BoundTransport transport_;
    SidecarBounds bounds_;
};

// The reply object of a 2xx answer whose body is a JSON object; "processor sidecar HTTP <status>"
// for anything else.
Result<quarn_json::Object> json(const quarn_sidecar::transport::TransportResponse& response);

// A processor's error object as a `Failure`; a malformed one as the non-retryable
// "invalid_response" failure.
ProcessorError error_of(const quarn_json::Value* value);

// The job state a reply describes, checked against the job asked for.
Result<ProcessorJobStateV1> state_of(const quarn_json::Object& reply, std::string_view job_id);

} // namespace quarn_processors::client
