#include "quarn_processors/client.hpp"

#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_json/reader.hpp"

#include <cmath>

namespace quarn_processors::client {

namespace {

using quarn_json::Object;
using quarn_json::Value;
using quarn_processor_api::processor::ProcessorJobStateV1;
using quarn_sidecar::transport::TransportRequest;

bool protocol_one(const Object& reply) {
    const auto* v = reply.if_contains("protocolVersion");
    const auto x = v ? quarn_json::number_as_double(*v) : std::nullopt;
    return x && *x == 1.0;
}

bool same_job(const Object& reply, std::string_view job_id) {
    const auto* v = reply.if_contains("jobId");
    return v && v->is_string() && std::string_view(v->get_string()) == job_id;
}

std::string job_path(std::string_view job_id) {
    return "/v1/jobs/" + quarn_contract::jsstr::encode_uri_component(job_id);
}

} // namespace

Result<Object> json(const quarn_sidecar::transport::TransportResponse& response) {
    if (response.ok()) {
        auto value = response.json_value();
        if (value && value->is_object()) return std::move(value->get_object());
    }
    return std::unexpected(
        ProcessorError::message("processor sidecar HTTP " + std::to_string(response.status)));
}

ProcessorError error_of(const Value* value) {
    if (value && value->is_object()) {
        const auto& o = value->get_object();
        const auto* code = o.if_contains("code");
        const auto* message = o.if_contains("message");
        const auto* retryable = o.if_contains("retryable");
        if (code && code->is_string() && message && message->is_string() && retryable &&
            retryable->is_bool())
            return ProcessorError::failure(std::string(code->get_string()),
                                           std::string(message->get_string()),
                                           retryable->get_bool());
    }
    return ProcessorError::failure("invalid_response", "processor returned an invalid error",
                                   false);
}

Result<ProcessorJobStateV1> state_of(const Object& reply, std::string_view job_id) {
    if (!protocol_one(reply) || !same_job(reply, job_id))
        return std::unexpected(
            ProcessorError::message("processor returned a mismatched protocol or job id"));
    const auto* p = reply.if_contains("progress");
    const auto progress = p ? quarn_json::number_as_double(*p) : std::nullopt;
    if (!progress || !std::isfinite(*progress) || !(*progress >= 0.0 && *progress <= 1.0))
        return std::unexpected(ProcessorError::message("processor returned invalid progress"));
    const auto invalid = [] {
        return std::unexpected(ProcessorError::message("processor returned an invalid job state"));
    };
    const auto* status = reply.if_contains("status");
    if (!status || !status->is_string()) return invalid();
    const std::string_view s(status->get_string());
    std::string id(job_id);
    if (s == "queued") return ProcessorJobStateV1::queued(std::move(id), *progress);
    if (s == "running") return ProcessorJobStateV1::running(std::move(id), *progress);
    if (s == "cancelled") return ProcessorJobStateV1::cancelled(std::move(id), *progress);
    if (s == "done") {
        if (*progress != 1.0) return invalid();
        const auto* results = reply.if_contains("results");
        const Value value = results ? *results : Value(nullptr);
        auto read = quarn_processor_api::processor::parse_processor_analysis_results_v1(value);
        if (!read)
            return std::unexpected(ProcessorError::message("processor returned invalid results: " +
                                                           read.error().display()));
        return ProcessorJobStateV1::done(std::move(id), std::move(*read));
    }
    if (s == "error") {
        auto error = error_of(reply.if_contains("error"));
        return ProcessorJobStateV1::failed(std::move(id), *progress, *error.record());
    }
    return invalid();
}

ProcessorSidecarClient::ProcessorSidecarClient(quarn_sidecar::transport::BoundTransport transport,
                                               SidecarBounds bounds)
    : transport_(std::move(transport)), bounds_(bounds) {}

boost::asio::awaitable<Result<Object>>
ProcessorSidecarClient::send(TransportRequest request) const {
    auto exchange = transport_.request(std::move(request));
    auto response = co_await std::move(exchange);
    if (!response) co_return std::unexpected(ProcessorError::from_transport(response.error()));
    co_return json(*response);
}

boost::asio::awaitable<Result<void>>
ProcessorSidecarClient::start(ProcessorBatchRequestV1 request) {
    auto body = quarn_processor_api::processor::write_batch_request(request);
    if (!body)
        co_return std::unexpected(
            ProcessorError::message("processor request is invalid: " + body.error()));
    auto http = TransportRequest::post("/v1/process")
                    .header("Content-Type", "application/json")
                    .with_timeout(bounds_.request_timeout)
                    .with_max_bytes(bounds_.max_reply_bytes);
    http.body = std::move(*body);
    auto sent = send(std::move(http));
    auto reply = co_await std::move(sent);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!protocol_one(*reply) || !same_job(*reply, request.job_id))
        co_return std::unexpected(
            ProcessorError::message("processor rejected a mismatched protocol or job id"));
    const auto* accepted = reply->if_contains("accepted");
    if (accepted && accepted->is_bool()) {
        if (accepted->get_bool()) co_return Result<void>{};
        co_return std::unexpected(error_of(reply->if_contains("error")));
    }
    co_return std::unexpected(
        ProcessorError::message("processor returned an invalid start response"));
}

boost::asio::awaitable<Result<ProcessorJobStateV1>>
ProcessorSidecarClient::state(std::string job_id) {
    auto http = TransportRequest::get(job_path(job_id))
                    .with_timeout(bounds_.request_timeout)
                    .with_max_bytes(bounds_.max_reply_bytes);
    auto sent = send(std::move(http));
    auto reply = co_await std::move(sent);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return state_of(*reply, job_id);
}

boost::asio::awaitable<Result<void>> ProcessorSidecarClient::cancel(std::string job_id) {
    auto http = TransportRequest::post(job_path(job_id) + "/cancel")
                    .with_timeout(bounds_.cancel_timeout)
                    .with_max_bytes(bounds_.max_reply_bytes);
    auto sent = send(std::move(http));
    auto reply = co_await std::move(sent);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!protocol_one(*reply) || !same_job(*reply, job_id))
        co_return std::unexpected(
            ProcessorError::message("processor cancellation response did not match the job"));
    const auto* cancelled = reply->if_contains("cancelled");
    if (cancelled && cancelled->is_bool() && cancelled->get_bool()) co_return Result<void>{};
    const auto* reason = reply->if_contains("reason");
    if (reason && reason->is_string() &&
        (reason->get_string() == "unknown-job" || reason->get_string() == "already-terminal"))
        co_return Result<void>{};
    co_return std::unexpected(
        ProcessorError::message("processor returned an invalid cancellation response"));
}

} // namespace quarn_processors::client
