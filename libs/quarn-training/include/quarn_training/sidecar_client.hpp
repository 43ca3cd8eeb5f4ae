#pragma once
// The Core's only client of the training sidecar's job protocol: start one stage ("POST /job"),
// poll it ("GET /job?id=") until it ends, pass progress on, ask it to cancel ("&cancel=1") while
// the job's cancel flag is set, and turn every way a stage can fail into a readable error.
//
// Every request carries a deadline and a cap on its answer, so a sidecar that stops answering
// ends the stage with the transport's time-out instead of holding the job. A cancel set while a
// poll is in flight ends that poll at once; the cancel request that follows has a short cap.
#include "quarn_training/error.hpp"
#include "quarn_training/util.hpp"

#include "quarn_json/value.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_training::sidecar_client {

using error::TrainingError;
using error::TrainingResult;

// The training pack's plug-in id.
inline constexpr std::string_view kTrainingPluginId = "vx.quarn.training.acestep";
inline constexpr std::uint64_t kDefaultPollMs = 1000;
inline constexpr std::string_view kNoJsonText = "the training sidecar answered without JSON";
inline constexpr std::string_view kRefusedPrefix = "training sidecar refused: ";

// Shared between whoever may cancel a job and its stage run; set from any thread.
using CancelFlag = std::shared_ptr<quarn_sidecar::transport::TransportCancel>;

struct StageRunOptions {
    std::optional<std::uint64_t> poll_ms;                                // default kDefaultPollMs
    std::function<void(std::string detail, double percent)> on_progress; // percent 0..100
    CancelFlag cancel;
};

// The bounds of the client's requests.
struct RequestBounds {
    std::chrono::milliseconds request{30'000}; // "/props", the start and every poll
    std::chrono::milliseconds cancel{5'000};
    std::uint64_t max_body = 1 << 20;
    // Polls after the first cancel request before the stage is given up as cancelled, for a
    // sidecar that keeps answering "running".
    std::uint64_t cancel_rounds = 30;
};

class TrainingSidecarClient {
public:
    virtual ~TrainingSidecarClient() = default;
    // "GET /props" as JSON.
    virtual boost::asio::awaitable<TrainingResult<quarn_json::Value>> props() = 0;
    // Runs one stage to its end: its "result" (null when absent) or the error it ended with.
    virtual boost::asio::awaitable<TrainingResult<quarn_json::Value>>
    run_stage(std::string stage, std::string job_id, quarn_json::Object params,
              StageRunOptions options) = 0;
    // Asks the sidecar to cancel; the answer and any failure are dropped.
    virtual boost::asio::awaitable<void> cancel(std::string job_id) = 0;
};

class SidecarClient final : public TrainingSidecarClient {
public:
    explicit SidecarClient(quarn_sidecar::transport::BoundTransport transport,
                           util::Sleeper sleeper = util::default_sleeper(),
                           RequestBounds bounds = {});
    // A client with the default sleeper and bounds.
    static std::shared_ptr<SidecarClient> make(quarn_sidecar::transport::BoundTransport transport);

    boost::asio::awaitable<TrainingResult<quarn_json::Value>> props() override;
    boost::asio::awaitable<TrainingResult<quarn_json::Value>>
    run_stage(std::string stage, std::string job_id, quarn_json::Object params,
              StageRunOptions options) override;
    boost::asio::awaitable<void> cancel(std::string job_id) override;

private:
    boost::asio::awaitable<TrainingResult<quarn_json::Value>>
    exchange(quarn_sidecar::transport::TransportRequest request);

    quarn_sidecar::transport::BoundTransport transport_;
    util::Sleeper sleeper_;
    RequestBounds bounds_;
};

// A 2xx answer's body as JSON; any other status as the refusal with the body's "error" text, or
// "HTTP <status>" when it has none.
TrainingResult<quarn_json::Value>
read_json(const quarn_sidecar::transport::TransportResponse& response);

// "/job?id=" and the escaped id.
std::string poll_path(std::string_view job_id);

} // namespace quarn_training::sidecar_client
