#include "quarn_training/sidecar_client.hpp"

#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <algorithm>

namespace quarn_training::sidecar_client {

namespace tr = quarn_sidecar::transport;
using quarn_json::Object;
using quarn_json::Value;

namespace {

const Value* member(const Value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

} // namespace

TrainingResult<Value> read_json(const tr::TransportResponse& response) {
    auto parsed = quarn_json::parse(response.body);
    if (response.ok()) {
        if (!parsed) return std::unexpected(TrainingError::msg(std::string(kNoJsonText)));
        return std::move(*parsed);
    }
    std::string detail = "HTTP " + std::to_string(response.status);
    if (parsed) {
        const Value* e = member(*parsed, "error");
        if (e && e->is_string() && !e->get_string().empty()) detail = std::string(e->get_string());
    }
    return std::unexpected(TrainingError::msg(std::string(kRefusedPrefix) + detail));
}

std::string poll_path(std::string_view job_id) {
    return "/job?id=" + quarn_contract::jsstr::encode_uri_component(job_id);
}

SidecarClient::SidecarClient(tr::BoundTransport transport, util::Sleeper sleeper,
                             RequestBounds bounds)
    : transport_(std::move(transport)), sleeper_(std::move(sleeper)), bounds_(bounds) {}

std::shared_ptr<SidecarClient> SidecarClient::make(tr::BoundTransport transport) {
    return std::make_shared<SidecarClient>(std::move(transport));
}

boost::asio::awaitable<TrainingResult<Value>>
SidecarClient::exchange(tr::TransportRequest request) {
    auto answered = co_await transport_.request(std::move(request));
    if (!answered) co_return std::unexpected(TrainingError::transport(answered.error()));
    co_return read_json(*answered);
}

boost::asio::awaitable<TrainingResult<Value>> SidecarClient::props() {
    co_return co_await exchange(tr::TransportRequest::get("/props")
                                    .with_timeout(bounds_.request)
                                    .with_max_bytes(bounds_.max_body));
}

boost::asio::awaitable<void> SidecarClient::cancel(std::string job_id) {
    auto request = tr::TransportRequest::post(poll_path(job_id) + "&cancel=1")
                       .with_timeout(bounds_.cancel)
                       .with_max_bytes(bounds_.max_body);
    (void)co_await transport_.request(std::move(request));
}

boost::asio::awaitable<TrainingResult<Value>> SidecarClient::run_stage(std::string stage,
                                                                       std::string job_id,
                                                                       Object params,
                                                                       StageRunOptions options) {
    Object start;
    start["stage"] = stage;
    start["jobId"] = job_id;
    start["params"] = std::move(params);
    auto started = co_await exchange(tr::TransportRequest::post("/job")
                                         .json(Value(std::move(start)))
                                         .with_timeout(bounds_.request)
                                         .with_max_bytes(bounds_.max_body));
    if (!started) co_return std::unexpected(started.error());

    const std::uint64_t interval = options.poll_ms.value_or(kDefaultPollMs);
    std::uint64_t rounds_since_cancel = 0;
    bool cancel_sent = false;
    for (;;) {
        co_await sleeper_(interval);
        const bool cancelling = options.cancel && options.cancel->is_cancelled();
        if (cancelling) {
            if (cancel_sent && ++rounds_since_cancel > bounds_.cancel_rounds)
                co_return std::unexpected(TrainingError::cancelled());
            co_await cancel(job_id);
            cancel_sent = true;
        }
        auto poll = tr::TransportRequest::get(poll_path(job_id))
                        .with_timeout(bounds_.request)
                        .with_max_bytes(bounds_.max_body);
        // Until the job is cancelled, a cancel ends the poll in flight; afterwards the polls
        // wait for the sidecar's final answer.
        if (options.cancel && !cancelling) poll.cancel = options.cancel;
        auto answered = co_await transport_.request(std::move(poll));
        if (!answered) {
            if (answered.error().is<tr::TransportError::Aborted>() && options.cancel &&
                options.cancel->is_cancelled())
                continue;
            co_return std::unexpected(TrainingError::transport(answered.error()));
        }
        auto body = read_json(*answered);
        if (!body) co_return std::unexpected(body.error());
        // an absent state or one that is not a text is a failure like an unknown one
        const Value* state = member(*body, "state");
        const std::string_view s =
            state && state->is_string() ? std::string_view(state->get_string()) : "";
        if (s == "done") {
            const Value* result = member(*body, "result");
            co_return result ? *result : Value(nullptr);
        }
        if (s == "cancelled") co_return std::unexpected(TrainingError::cancelled());
        if (s == "running") {
            if (options.on_progress) {
                const Value* detail = member(*body, "detail");
                const Value* percent = member(*body, "percent");
                const auto p = percent ? quarn_json::number_as_double(*percent) : std::nullopt;
                options.on_progress(detail && detail->is_string()
                                        ? std::string(detail->get_string())
                                        : std::string(quarn_contract::training::kWorkingDetail),
                                    p ? std::clamp(*p, 0.0, 100.0) : 0.0);
            }
            continue;
        }
        const Value* message = member(*body, "error");
        message = message && message->is_object() ? member(*message, "message") : nullptr;
        if (message && message->is_string())
            co_return std::unexpected(TrainingError::msg(std::string(message->get_string())));
        co_return std::unexpected(TrainingError::msg("training stage " + stage + " failed"));
    }
}

} // namespace quarn_training::sidecar_client
