#include "quarn_stems/client.hpp"

#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_stems::client {

namespace {

using quarn_json::Value;
using quarn_sidecar::transport::TransportRequest;
using quarn_sidecar::transport::TransportResponse;

std::string job_path(std::string_view job_id) {
    return "/v2/jobs/" + quarn_contract::jsstr::encode_uri_component(job_id);
}

// A body that is not JSON reads as null, which every reader refuses like any non-object.
Value body_of(const TransportResponse& response) {
    auto value = response.json_value();
    return value ? std::move(*value) : Value(nullptr);
}

} // namespace

HttpStemSidecarClient::HttpStemSidecarClient(
    std::string plugin_id, std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport)
    : plugin_id_(std::move(plugin_id)), transport_(std::move(transport)) {}

boost::asio::awaitable<StemResult<TransportResponse>>
HttpStemSidecarClient::send(TransportRequest request) const {
    request.max_bytes = kMaxReplyBytes;
    auto op = transport_->request(plugin_id_, std::move(request));
    auto response = co_await std::move(op);
    if (!response) co_return std::unexpected(StemError::transport(response.error()));
    co_return std::move(*response);
}

boost::asio::awaitable<StemResult<StemHealthV2>> HttpStemSidecarClient::health() {
    auto op = send(TransportRequest::get("/health").with_timeout(kRequestTimeout));
    auto response = co_await std::move(op);
    if (!response) co_return std::unexpected(response.error());
    if (response->ok()) {
        auto health = quarn_processor_api::transform::parse_stem_health_v2(body_of(*response));
        if (health) co_return std::move(*health);
    }
    co_return std::unexpected(StemError::msg("stem processor is not a v2 transform sidecar"));
}

boost::asio::awaitable<StemResult<void>> HttpStemSidecarClient::start(StemSplitRequestV2 request) {
    const std::string job_id = request.job_id;
    auto op = send(TransportRequest::post("/v2/transform")
                       .json(quarn_processor_api::transform::stem_split_request_value(request))
                       .with_timeout(kRequestTimeout));
    auto response = co_await std::move(op);
    if (!response) co_return std::unexpected(response.error());
    // The body alone decides: a separator may accept with any status.
    auto accepted =
        quarn_processor_api::transform::parse_transform_accepted_v2(body_of(*response), job_id);
    if (!accepted)
        co_return std::unexpected(
            StemError::msg("stem processor HTTP " + std::to_string(response->status)));
    if (!accepted->accepted())
        co_return std::unexpected(
            StemError::msg("stem processor refused the job: " + *accepted->refused));
    co_return StemResult<void>{};
}

boost::asio::awaitable<StemResult<StemJobStateV2>>
HttpStemSidecarClient::state(std::string job_id) {
    auto op = send(TransportRequest::get(job_path(job_id)).with_timeout(kRequestTimeout));
    auto response = co_await std::move(op);
    if (!response) co_return std::unexpected(response.error());
    if (response->status == 404)
        co_return std::unexpected(StemError::msg("stem processor lost the job"));
    auto state =
        quarn_processor_api::transform::parse_stem_job_state_v2(body_of(*response), job_id);
    if (!state)
        co_return std::unexpected(StemError::msg("stem processor returned an invalid state: " +
                                                 state.error().messages().front()));
    co_return std::move(*state);
}

boost::asio::awaitable<StemResult<void>> HttpStemSidecarClient::cancel(std::string job_id) {
    quarn_json::Object body;
    body["protocolVersion"] = 2;
    auto op = send(TransportRequest::post(job_path(job_id) + "/cancel")
                       .json(Value(std::move(body)))
                       .with_timeout(kCancelTimeout));
    auto response = co_await std::move(op);
    if (!response) co_return std::unexpected(response.error());
    if (!response->ok())
        co_return std::unexpected(
            StemError::msg("stem processor cancel HTTP " + std::to_string(response->status)));
    co_return StemResult<void>{};
}

} // namespace quarn_stems::client
